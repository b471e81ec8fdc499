#pragma once

// The user's autostart of the window program: the value "DORV" of the Run key.

#include <string>

#include "base/result.h"

namespace dorv::tray {

bool autostartOn();
// Writes the value (the executable in quotes, then " --tray") or deletes it; a value already
// gone is no error.
Error setAutostart(bool on);

// Switches autostart on once per user, the first time the program runs; a later choice of the
// user is never overridden.
void defaultAutostart();

}  // namespace dorv::tray
