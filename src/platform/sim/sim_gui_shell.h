#pragma once

#include <nlohmann/json.hpp>

#include <vector>

#include "platform/gui_shell.h"
#include "platform/sim/world.h"

namespace dorv::plat::sim {

// The tray program's windowing on a simulated computer: a headless recorder in state/gui.json.
//   {"trays": {"<pid>": {"class":"SystrayClass", "running":true, "icon":"inactive",
//                        "tooltip":"...", "items":[{"title":..,"tooltip":..,"visible":true,
//                        "enabled":true} | {"separator":true}]}},
//    "windows": {"<handle>": {"title":..,"width":..,"height":..,"user_data":..,"min":[w,h],
//                             "bound":["dorvNative"], "navigations":[url...], "dark":true,
//                             "caption":"#1D222C", "reframes":1, "foreground":1, "closed":false}},
//    (setup windows: sim_setup_window.h)
//    "runas": [{"file":..,"params":..}],
//    "webview": "virtual"}
// Browser windows cannot be created unless "webview" is "virtual" or names a browser the
// program installed (installBrowser). Virtual windows record what the program does with them
// and tests call their bound functions with callBound; a real browser window records the same
// and answers the requests {"window": HANDLE, ...} of "window_requests" itself. Tests (or
// another process) click the tray and close windows through requests in the same file, which
// a running tray or window loop picks up within a few milliseconds. "runas_error": CODE makes
// elevated starts fail (1223: the user declined).
class SimGuiShell : public GuiShell {
 public:
  explicit SimGuiShell(World world) : world_(std::move(world)) {}

  Result<OpenedEvent> openEvent(std::string_view name) override;
  Error shellRunAs(std::string_view file, std::string_view params) override;
  Result<std::unique_ptr<Tray>> createTray() override;
  Result<std::unique_ptr<WebView>> createWebView(const WebViewOptions& options) override;
  Result<std::unique_ptr<SetupWindow>> openSetupWindow(SetupOptions options) override;
  Error restoreAndForeground(WindowHandle w) override;
  Error setDarkMode(WindowHandle w, bool dark) override;
  Error setCaptionColor(WindowHandle w, uint32_t rgb) override;
  Error reframe(WindowHandle w) override;
  Result<int> closeWindowsOf(uint32_t pid, std::string_view className) override;

 private:
  Error editWindow(WindowHandle w, const std::function<void(nlohmann::json&)>& edit);

  World world_;
};

// A real browser behind the simulated shell's windows, for gui.json's "webview": `kind`. The
// program installs it at start: the platform library cannot drive one itself, as that takes
// the network library, which sits above it.
using BrowserFactory =
    std::function<Result<std::unique_ptr<WebView>>(const WebViewOptions&, const World&, WindowHandle)>;
void installBrowser(std::string kind, BrowserFactory factory);

// A new window's record under "windows"; its handle.
Result<WindowHandle> addWindow(const World& world, nlohmann::json record);
// For an installed browser's windows: edits the record of window `w`, and takes the requests
// of "window_requests" addressed to it (a close request included).
Error recordWindow(const World& world, WindowHandle w, const std::function<void(nlohmann::json&)>& edit);
std::vector<nlohmann::json> takeWindowRequests(const World& world, WindowHandle w);

// Test hooks, usable from any process of the computer.
inline constexpr int kTrayIcon = -1;
// A left click on the tray icon of process `pid` (item kTrayIcon) or on its n-th menu item
// (separators count).
Error clickTray(const World& world, uint32_t pid, int item);
// Closes a browser window as its user would.
Error closeWindow(const World& world, WindowHandle w);
// Calls the function `name` that the live browser window `w` of this process bound, as its
// page would.
Result<std::pair<std::string, Error>> callBound(WindowHandle w, std::string_view name, const std::string& a,
                                               const std::string& b);

}  // namespace dorv::plat::sim
