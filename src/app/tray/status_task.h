#pragma once

// The tray's status: every 5 s the agent service's state, the components' summary, the USB
// driver warning and new device requests, shown on the tray and as toasts.

#include <functional>
#include <memory>

#include "base/async.h"
#include "base/context.h"
#include "app/tray/tray_status.h"
#include "platform/gui_shell.h"

namespace dorv::tray {

struct StatusTargets {
  plat::Tray* tray = nullptr;
  std::shared_ptr<plat::TrayItem> statusLine, componentsLine;
  std::function<void()> openWindow;
  std::function<void(Toast)> toast;
};

Task<void> statusTask(Context life, StatusTargets targets);

}  // namespace dorv::tray
