#pragma once

// The restart a dropped class-wide filter waits for: a mark holding the boot time at which the
// filter was dropped, pending until Windows has booted again.

#include <cstdint>

#include "base/error.h"

namespace dorv::agent {

// Writes the current boot time to the mark.
Error markFilterReboot();

// True while the computer has not restarted since the mark; a mark from an earlier boot is
// removed.
bool filterRebootPending();

}  // namespace dorv::agent
