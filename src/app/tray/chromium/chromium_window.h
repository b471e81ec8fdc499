#pragma once

// The client window on a simulated computer as a real headless Chromium, for gui.json's
// "webview": "chromium". It records what the program does with it as the simulated shell's
// other windows do, and answers these requests of "window_requests" besides a close:
//   {"window": HANDLE, "evaluate": "<expression>", "id": "<name>"}  → the expression, awaited,
//       in the page; windows[HANDLE].evaluations[name] = {"value": ...} or {"error": "..."}
//   {"window": HANDLE, "screenshot": "<png path>"}  → windows[HANDLE].screenshots gains the path
// and windows[HANDLE].browser_pid is the browser's process.
// Kept apart from the platform library because it drives the browser through the network one.

namespace dorv::tray::chromium {

// Makes the simulated shell create its browser windows this way.
void installChromium();

}  // namespace dorv::tray::chromium
