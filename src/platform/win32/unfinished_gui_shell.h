#pragma once

// The tray program's windowing, not written for Windows yet: every operation fails with
// "not implemented on this platform".

#include "platform/gui_shell.h"

namespace dorv::plat::win32 {

class UnfinishedGuiShell : public GuiShell {
 public:
  Result<OpenedEvent> openEvent(std::string_view name) override;
  Error shellRunAs(std::string_view file, std::string_view params) override;
  Result<std::unique_ptr<Tray>> createTray() override;
  Result<std::unique_ptr<WebView>> createWebView(const WebViewOptions& options) override;
  Error restoreAndForeground(WindowHandle w) override;
  Error setDarkMode(WindowHandle w, bool dark) override;
  Error setCaptionColor(WindowHandle w, uint32_t rgb) override;
  Error reframe(WindowHandle w) override;
  Result<int> closeWindowsOf(uint32_t pid, std::string_view className) override;
};

}  // namespace dorv::plat::win32
