#pragma once

// N. The tray program's windowing: the named event a second start signals, elevated starts,
// the notification-area icon and its menu, the calls the window slot makes on a window
// (bring forward, title-bar theme), the setup window and the embedded browser window. Opening a URL and
// toasts are not here: they are tool runs (rundll32, PowerShell) through the process runner.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/bytes.h"
#include "base/context.h"
#include "base/result.h"
#include "compstate/screen.h"

namespace dorv::plat {

// A native top-level window; 0 is no window.
using WindowHandle = uintptr_t;

// An auto-reset event shared by name between the processes of one session.
class NamedEvent {
 public:
  virtual ~NamedEvent() = default;
  virtual Error signal() = 0;
  // Waits until the event is signalled, and resets it, or until `ctx` ends (its error).
  virtual Error wait(const Context& ctx) = 0;
};

struct OpenedEvent {
  std::unique_ptr<NamedEvent> event;
  bool existed = false;  // another process holds it already (ERROR_ALREADY_EXISTS)
};

struct TrayIcon {
  std::string name;  // for logs and the simulated host's record
  Bytes ico;         // a Windows ICO file
};

// One menu entry; its calls are safe from any thread.
class TrayItem {
 public:
  virtual ~TrayItem() = default;
  virtual void setTitle(std::string_view title) = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void disable() = 0;
};

// The notification-area icon and its menu (a right click shows it). `run` keeps the calling
// thread until `quit`, or until its hidden window of class "SystrayClass" gets WM_CLOSE.
// Click callbacks run on that thread; the other calls are safe from any thread.
class Tray {
 public:
  virtual ~Tray() = default;
  virtual void setIcon(const TrayIcon& icon) = 0;
  virtual void setTooltip(std::string_view text) = 0;
  virtual std::shared_ptr<TrayItem> addItem(std::string_view title, std::string_view tooltip,
                                            std::function<void()> onClick) = 0;
  virtual void addSeparator() = 0;
  virtual void onLeftClick(std::function<void()> fn) = 0;
  virtual Error run(const std::function<void()>& onReady) = 0;
  virtual void quit() = 0;
};

struct WebViewOptions {
  std::string title;
  int width = 0, height = 0;  // centred on the screen
  std::string userDataDir;
};

// A top-level window holding the embedded browser, with developer tools and the default
// context menu off and the keyboard focus kept on the page. Every call but `dispatch` belongs
// on the thread that created it.
class WebView {
 public:
  // The page's arguments in, a result and an error out (the error wins).
  using NativeFn = std::function<std::pair<std::string, Error>(const std::string&, const std::string&)>;

  virtual ~WebView() = default;
  virtual WindowHandle handle() = 0;
  virtual void setMinSize(int width, int height) = 0;
  // Gives every page loaded later a function `name` of two strings returning a promise.
  virtual Error bind(std::string_view name, NativeFn fn) = 0;
  virtual Error navigate(std::string_view url) = 0;
  // Runs `fn` on the window's thread; safe from any thread.
  virtual void dispatch(std::function<void()> fn) = 0;
  // The message loop, until the window is closed.
  virtual void run() = 0;
};

struct SetupOptions {
  std::string title;
  int width = 0, height = 0;  // the initial and the minimum size, centred on the primary screen
  std::function<compstate::Screen()> build;  // asked again every second
  std::function<bool()> ready;               // once it says yes, `wait` returns
  std::function<void()> browser;             // the button's action
  Bytes icon;                                // a Windows ICO file; empty: none
  std::function<bool()> dark;                // unset: the Windows app theme
  float scale = 0;                           // 0: from the display's DPI
};

// The native window that stands in for the client window while the page cannot be shown: it
// paints the screen `build` gives, refreshed every second, in the light or dark palette. All
// calls belong on the thread that opened it; destroying the object destroys the window.
class SetupWindow {
 public:
  virtual ~SetupWindow() = default;
  virtual WindowHandle handle() = 0;
  virtual void show(int command) = 0;  // 1: normal
  // The message loop until `ready` says yes (true) or the window is closed (false).
  virtual bool wait() = 0;
  // Gives `next` this window's maximised state or its rectangle, then destroys this window.
  virtual void handTo(WindowHandle next) = 0;
};

// The title bar's colour on the program's windows (0xRRGGBB), matching the light or the dark
// page behind it.
inline constexpr uint32_t captionColor(bool dark) { return dark ? 0x1D222C : 0xE7EAF9; }

class GuiShell {
 public:
  virtual ~GuiShell() = default;

  virtual Result<OpenedEvent> openEvent(std::string_view name) = 0;
  // Starts `file` through the shell with the verb "runas" (the elevation prompt), shown normally.
  virtual Error shellRunAs(std::string_view file, std::string_view params) = 0;
  virtual Result<std::unique_ptr<Tray>> createTray() = 0;
  // Fails when the browser runtime is missing or broken.
  virtual Result<std::unique_ptr<WebView>> createWebView(const WebViewOptions& options) = 0;
  virtual Result<std::unique_ptr<SetupWindow>> openSetupWindow(SetupOptions options) = 0;

  // Calls on a window from any thread, by handle.
  virtual Error restoreAndForeground(WindowHandle w) = 0;  // restored first when minimised
  virtual Error setDarkMode(WindowHandle w, bool dark) = 0;
  virtual Error setCaptionColor(WindowHandle w, uint32_t rgb) = 0;  // 0xRRGGBB
  virtual Error reframe(WindowHandle w) = 0;  // re-applies the frame after a theme change
  // Posts WM_CLOSE to the top-level windows of process `pid` whose class is `className`;
  // returns how many there were.
  virtual Result<int> closeWindowsOf(uint32_t pid, std::string_view className) = 0;
};

}  // namespace dorv::plat
