#pragma once

// The tray program's windowing on Windows: the named event, elevated starts, the notification
// icon (tray_window.cpp), the setup window (setup_window.cpp) and the calls on top-level windows. No browser control is built in:
// creating one fails, and the program opens its page in the default browser instead.

#include "platform/gui_shell.h"

namespace dorv::plat::win32 {

class WinGuiShell : public GuiShell {
 public:
  Result<OpenedEvent> openEvent(std::string_view name) override;
  Error shellRunAs(std::string_view file, std::string_view params) override;
  Result<std::unique_ptr<Tray>> createTray() override;
  Result<std::unique_ptr<WebView>> createWebView(const WebViewOptions& options) override;
  Result<std::unique_ptr<SetupWindow>> openSetupWindow(SetupOptions options) override;  // setup_window.cpp
  Error restoreAndForeground(WindowHandle w) override;
  Error setDarkMode(WindowHandle w, bool dark) override;
  Error setCaptionColor(WindowHandle w, uint32_t rgb) override;
  Error reframe(WindowHandle w) override;
  Result<int> closeWindowsOf(uint32_t pid, std::string_view className) override;
};

// The notification icon and its menu (tray_window.cpp).
std::unique_ptr<Tray> makeTray();

}  // namespace dorv::plat::win32
