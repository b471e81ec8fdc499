#pragma once

// The client window: the server's web client in the embedded browser, with the native bridge;
// the page in the default browser when no browser control can be made.

#include <functional>
#include <future>

#include "app/tray/bridge.h"
#include "app/tray/page_url.h"
#include "app/tray/window_slot.h"

namespace dorv::tray {

// True when the browser runtime is installed (its EdgeUpdate client key holds a version).
bool webviewPresent();
// True when the page can be shown: a runtime is there and the agent is not installing one.
bool pageReady();

struct WindowParts {
  WindowSlot& slot;
  const PageAddress& page;
  const Bridge& bridge;
  // Starts the probe of the server's addresses, which the window waits for before it loads the
  // page; the future is ready when it has finished.
  std::function<std::future<void>()> checkMain;
  // Runs `fn` every 2 s until the returned stop is called.
  std::function<std::function<void()>(std::function<void()> fn)> every2s;
};

// The window's whole life on the calling thread, from the claimed slot to the closed window,
// after which the slot is empty again. While the page cannot be shown the setup window stands
// in its place; closing that one ends the window's life early.
void runClientWindow(WindowParts parts);

}  // namespace dorv::tray
