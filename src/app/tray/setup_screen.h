#pragma once

// The setup window as the window program opens it: the component keeper's progress from
// components.json, in the user's language, until the page can be shown.

#include <functional>
#include <memory>

#include "app/tray/page_url.h"
#include "platform/gui_shell.h"

namespace dorv::tray {

// The size of the client window, which the setup window has too.
inline constexpr int kWindowWidth = 1060, kWindowHeight = 720;

// `ready` decides when the window's loop returns; its button opens `page` in the browser.
Result<std::unique_ptr<plat::SetupWindow>> setupScreen(std::function<bool()> ready, const PageAddress& page);

}  // namespace dorv::tray
