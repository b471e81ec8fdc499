/*
 * Answers each GUI shell call at once with the same not-implemented error; no argument is read and
 * no state is kept. One notImplemented() call serves both return styles, since its result converts
 * to a plain Error and to a Result of whatever type.
 */
#include "platform/win32/unfinished_gui_shell.h"

#include "platform/win32/not_implemented.h"

namespace dorv::plat::win32 {

namespace {
const char* const kGui = "the tray and window shell";
}

Result<OpenedEvent> UnfinishedGuiShell::openEvent(std::string_view) { return notImplemented(kGui); }
Error UnfinishedGuiShell::shellRunAs(std::string_view, std::string_view) { return notImplemented(kGui); }
Result<std::unique_ptr<Tray>> UnfinishedGuiShell::createTray() { return notImplemented(kGui); }
Result<std::unique_ptr<WebView>> UnfinishedGuiShell::createWebView(const WebViewOptions&) { return notImplemented(kGui); }
Error UnfinishedGuiShell::restoreAndForeground(WindowHandle) { return notImplemented(kGui); }
Error UnfinishedGuiShell::setDarkMode(WindowHandle, bool) { return notImplemented(kGui); }
Error UnfinishedGuiShell::setCaptionColor(WindowHandle, uint32_t) { return notImplemented(kGui); }
Error UnfinishedGuiShell::reframe(WindowHandle) { return notImplemented(kGui); }
// Fails rather than returning 0, which a caller would read as "no window matched".
Result<int> UnfinishedGuiShell::closeWindowsOf(uint32_t, std::string_view) { return notImplemented(kGui); }

}  // namespace dorv::plat::win32
