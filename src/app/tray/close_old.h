#pragma once

// Ending an older window program, which the agent asks for after it replaced dorv.exe.

#include <cstdint>

namespace dorv::tray {

// The tray class the window program's hidden window bears; closing it ends that program.
inline constexpr const char* kTrayClass = "SystrayClass";

// Closes the tray window of process `pid` if that process is a dorv.exe, waits up to 10 s for it
// to end, then ends it. Any other process is left alone. Blocking.
void closeOld(uint32_t pid);

}  // namespace dorv::tray
