#pragma once

#include "platform/gui_shell.h"
#include "platform/sim/world.h"

namespace dorv::plat::sim {

// Named events of a simulated computer, as two files in $R/events per event: "<name>.lock",
// which the creating process holds with flock for as long as it lives (so the event goes with
// its creator, as a Windows event goes with its last handle), and "<name>.fifo", to which a
// signal writes one byte. A wait takes every byte waiting: signals before a wait coalesce,
// as they do on an auto-reset event.
Result<OpenedEvent> openSimEvent(const World& world, std::string_view name);

}  // namespace dorv::plat::sim
