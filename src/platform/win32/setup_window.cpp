// The setup window on Windows: a plain window of class "LinkvaneSetup" that paints its screen
// itself, refreshed by a 1-s timer, with one owner-drawn button. The window procedure finds its
// window through a process-wide map, as it is entered through a system callback.

#include <windows.h>
#include <dwmapi.h>

#include <map>
#include <mutex>

#include "base/utf16_win32.h"
#include "platform/setup_state.h"
#include "platform/win32/gui_shell.h"
#include "platform/win32/ico_icon.h"
#include "platform/win32/setup_paint.h"

namespace dorv::plat::win32 {

namespace {

constexpr wchar_t kSetupClass[] = L"LinkvaneSetup";
// WS_CLIPCHILDREN keeps the full-area copy in WM_PAINT from painting over the button.
constexpr DWORD kSetupStyle = WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN;
// Without WS_VISIBLE the button stays hidden until `layOut` has given it a place.
constexpr DWORD kButtonStyle = WS_CHILD | WS_TABSTOP | BS_OWNERDRAW;
// Equal to IDOK, the command IsDialogMessageW sends for Enter when there is no default button.
constexpr int kButtonId = 1;
constexpr UINT_PTR kTickTimer = 1;
constexpr UINT kTickMs = 1000;
constexpr DWORD kDarkModeOlderBuilds = 19;  // the same attribute before Windows 10 20H1

class WinSetupWindow;

std::mutex windowsMu;
// Holds a window from `create` until its WM_DESTROY. The pointers are not owned.
std::map<HWND, WinSetupWindow*> setupWindows;  // (windowsMu)

LRESULT CALLBACK setupProc(HWND hwnd, UINT message, WPARAM w, LPARAM l);

// Registered once per process; a failure stays the answer of every later Open.
Error registerSetupClass() {
  static const Error registered = [] {
    WNDCLASSEXW wc{.cbSize = sizeof(WNDCLASSEXW), .lpfnWndProc = setupProc, .hInstance = ::GetModuleHandleW(nullptr),
                   .hCursor = ::LoadCursorW(nullptr, IDC_ARROW), .lpszClassName = kSetupClass};
    if (!::RegisterClassExW(&wc)) return lastWinError("register the setup window class");
    return Error();
  }();
  return registered;
}

// Use it on the thread that called `create`: Windows ties the message queue and DestroyWindow to
// that thread. After WM_DESTROY `hwnd_` keeps its old value, so `state_.closed()` is what tells
// whether the handle may still be used.
class WinSetupWindow : public SetupWindow {
 public:
  explicit WinSetupWindow(SetupOptions options) : state_(std::move(options)) {}

  ~WinSetupWindow() override {
    // DestroyWindow sends WM_DESTROY before it returns, so `onMessage` runs here while the members
    // still exist and takes this object out of the map. The icons go afterwards, as the window may
    // show them until then.
    if (hwnd_ && !state_.closed()) ::DestroyWindow(hwnd_);
    for (HICON icon : {smallIcon_, bigIcon_}) {
      if (icon) ::DestroyIcon(icon);
    }
  }

  Error create() {
    const SetupOptions& o = state_.options();
    const HINSTANCE instance = ::GetModuleHandleW(nullptr);
    const int left = (::GetSystemMetrics(SM_CXSCREEN) - o.width) / 2;
    const int top = (::GetSystemMetrics(SM_CYSCREEN) - o.height) / 2;
    // Messages sent during this call find no map entry yet and get the default handling, so
    // `onMessage` never runs with `hwnd_` unset.
    hwnd_ = ::CreateWindowExW(0, kSetupClass, widen(o.title).c_str(), kSetupStyle, left, top, o.width, o.height, nullptr,
                              nullptr, instance, nullptr);
    if (!hwnd_) return lastWinError("create the setup window");
    {
      std::lock_guard lock(windowsMu);
      setupWindows[hwnd_] = this;
    }
    if (!o.icon.empty()) {
      smallIcon_ = iconOf(o.icon, 16);
      bigIcon_ = iconOf(o.icon, 32);
      if (smallIcon_) ::SendMessageW(hwnd_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(smallIcon_));
      if (bigIcon_) ::SendMessageW(hwnd_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(bigIcon_));
    }
    // Created with no size, since `layOut` places it. For a child window the menu argument carries
    // the control id that WM_COMMAND reports.
    button_ = ::CreateWindowExW(0, L"BUTTON", widen(state_.screen().browser).c_str(), kButtonStyle, 0, 0, 0, 0, hwnd_,
                                reinterpret_cast<HMENU>(static_cast<INT_PTR>(kButtonId)), instance, nullptr);
    applyTheme();
    layOut();
    ::SetTimer(hwnd_, kTickTimer, kTickMs, nullptr);
    return {};
  }

  WindowHandle handle() override { return reinterpret_cast<WindowHandle>(hwnd_); }

  void show(int command) override {
    if (state_.closed()) return;
    ::ShowWindow(hwnd_, command);
    ::UpdateWindow(hwnd_);
  }

  bool wait() override {
    // The first tick runs at once instead of one timer period later, so a state that is ready by
    // then needs no message to end the wait.
    tick();
    MSG msg;
    while (!state_.ready() && !state_.closed()) {
      // 0 means WM_QUIT and -1 an error; both end the loop, and the result is then false unless
      // the state is ready.
      if (::GetMessageW(&msg, nullptr, 0, 0) <= 0) break;
      // Gives the button Tab and Enter handling. A message it accepts has already been dispatched
      // and must not be dispatched again.
      if (::IsDialogMessageW(hwnd_, &msg)) continue;
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
    return state_.ready() && !state_.closed();
  }

  void handTo(WindowHandle next) override {
    if (state_.closed()) return;
    if (next != 0) {
      const HWND other = reinterpret_cast<HWND>(next);
      // A maximized window passes on its state, a normal one its rectangle. From a minimized one
      // nothing is taken, because its rectangle doesn't describe a usable place on the screen.
      if (::IsZoomed(hwnd_)) {
        ::ShowWindow(other, SW_MAXIMIZE);
      } else if (!::IsIconic(hwnd_)) {
        RECT r;
        ::GetWindowRect(hwnd_, &r);
        ::SetWindowPos(other, nullptr, r.left, r.top, r.right - r.left, r.bottom - r.top, SWP_NOZORDER | SWP_NOACTIVATE);
      }
    }
    // Asked again because the calls above can run window procedures. This window goes last, once
    // the next one is in place.
    if (!state_.closed()) ::DestroyWindow(hwnd_);
  }

  LRESULT onMessage(UINT message, WPARAM w, LPARAM l) {
    switch (message) {
      case WM_DESTROY: {
        // No WM_QUIT is posted: `wait` sees the closed state after this dispatch, and the thread's
        // queue stays usable for the next window.
        state_.setClosed();
        ::KillTimer(hwnd_, kTickTimer);
        std::lock_guard lock(windowsMu);
        // Messages that still follow, such as WM_NCDESTROY, now go to DefWindowProcW and no longer
        // reach this object.
        setupWindows.erase(hwnd_);
        return 0;
      }
      case WM_SIZE:
        // The scale depends on the client height, so a resize can move and resize the button as
        // well as the painted parts.
        layOut();
        ::InvalidateRect(hwnd_, nullptr, FALSE);
        return 0;
      case WM_PAINT: {
        PAINTSTRUCT ps;
        HDC dc = ::BeginPaint(hwnd_, &ps);
        const RECT client = clientRect();
        paintSetup(dc, state_.screen(), dark_, state_.options().scale, client.right, client.bottom);
        ::EndPaint(hwnd_, &ps);
        return 0;
      }
      case WM_CLOSE:
        ::DestroyWindow(hwnd_);
        return 0;
      case WM_ERASEBKGND:
        return 1;  // painting covers everything
      case WM_SETTINGCHANGE:
        // Windows sends this message for a light or dark switch among many other settings, so the
        // theme is simply read again.
        applyTheme();
        ::InvalidateRect(hwnd_, nullptr, FALSE);
        ::InvalidateRect(button_, nullptr, FALSE);
        break;
      case WM_SETCURSOR:
        // The button's default handling offers WM_SETCURSOR to its parent first, so mouse moves
        // over the button arrive here too. Returning TRUE stops the arrow from being set over the
        // hand.
        updateHover();
        if (hover_) {
          ::SetCursor(::LoadCursorW(nullptr, IDC_HAND));
          return TRUE;
        }
        break;
      case WM_GETMINMAXINFO: {
        auto* info = reinterpret_cast<MINMAXINFO*>(l);
        // The options' size is the outer size the window opened with, and it can't be dragged
        // smaller.
        info->ptMinTrackSize = {state_.options().width, state_.options().height};
        return 0;
      }
      case WM_DRAWITEM: {
        const auto* item = reinterpret_cast<const DRAWITEMSTRUCT*>(l);
        const ButtonLook look{.dark = dark_, .hover = hover_, .fixedScale = state_.options().scale,
                              .clientHeight = static_cast<int>(clientRect().bottom)};
        drawSetupButton(*item, widen(state_.screen().browser), look);
        return TRUE;
      }
      case WM_COMMAND:
        // `buttonOn_` is tested because Enter can send this id while the button is hidden.
        if (LOWORD(w) == kButtonId && buttonOn_ && state_.options().browser) state_.options().browser();
        return 0;
      case WM_TIMER:
        tick();
        return 0;
      default:
        break;
    }
    return ::DefWindowProcW(hwnd_, message, w, l);
  }

 private:
  RECT clientRect() const {
    RECT r{};
    ::GetClientRect(hwnd_, &r);
    return r;
  }

  void tick() {
    const SetupState::Tick t = state_.tick();
    if (state_.closed()) return;
    if (t.becameReady) ::PostMessageW(hwnd_, WM_NULL, 0, 0);  // wakes the loop of `wait`
    // No message comes here once the cursor has left the window, so the timer clears a stale hover
    // within about a second.
    updateHover();
    if (!t.changed) return;
    layOut();
    ::InvalidateRect(hwnd_, nullptr, FALSE);
  }

  void layOut() {
    // A resize can arrive before `create` has made the button.
    if (!button_) return;
    const RECT client = clientRect();
    HDC dc = ::GetDC(hwnd_);
    // Takes the same inputs as the painting in WM_PAINT, so the button lands in the gap left for
    // it in the card.
    const SetupGeometry g = measureSetup(dc, state_.screen(), state_.options().scale, client.right, client.bottom);
    ::ReleaseDC(hwnd_, dc);
    buttonOn_ = g.hasButton;
    if (!buttonOn_) {
      ::ShowWindow(button_, SW_HIDE);
      return;
    }
    ::SetWindowTextW(button_, widen(state_.screen().browser).c_str());
    ::SetWindowPos(button_, nullptr, g.button.left, g.button.top, g.button.right - g.button.left,
                   g.button.bottom - g.button.top, SWP_NOZORDER | SWP_NOACTIVATE | SWP_SHOWWINDOW);
    ::InvalidateRect(button_, nullptr, FALSE);
  }

  void updateHover() {
    POINT at;
    ::GetCursorPos(&at);
    // WindowFromPoint returns the topmost window, so a button covered by another window doesn't
    // count as hovered.
    const bool over = buttonOn_ && ::WindowFromPoint(at) == button_;
    // Repainting on a change alone avoids a redraw for each mouse move.
    if (over == hover_) return;
    hover_ = over;
    ::InvalidateRect(button_, nullptr, FALSE);
  }

  void applyTheme() {
    dark_ = darkTheme(state_.options());
    const WindowHandle self = handle();
    WinGuiShell shell;
    (void)shell.setDarkMode(self, dark_);
    // The attribute is read as a four-byte BOOL, so a C++ `bool` can't be passed. Results are
    // ignored throughout: a refused setting affects the frame's look, not the window's work.
    const BOOL on = dark_ ? TRUE : FALSE;
    ::DwmSetWindowAttribute(hwnd_, kDarkModeOlderBuilds, &on, sizeof on);
    (void)shell.setCaptionColor(self, captionColor(dark_));
    (void)shell.reframe(self);
  }

  SetupState state_;
  HWND hwnd_ = nullptr;
  HWND button_ = nullptr;
  HICON smallIcon_ = nullptr, bigIcon_ = nullptr;
  bool dark_ = false, hover_ = false, buttonOn_ = false;
};

LRESULT CALLBACK setupProc(HWND hwnd, UINT message, WPARAM w, LPARAM l) {
  WinSetupWindow* window = nullptr;
  {
    // Held for the lookup alone. WM_DESTROY locks the same mutex, and handlers can cause nested
    // calls of this procedure; a lock held across `onMessage` would deadlock.
    std::lock_guard lock(windowsMu);
    auto it = setupWindows.find(hwnd);
    if (it != setupWindows.end()) window = it->second;
  }
  return window ? window->onMessage(message, w, l) : ::DefWindowProcW(hwnd, message, w, l);
}

}  // namespace

Result<std::unique_ptr<SetupWindow>> WinGuiShell::openSetupWindow(SetupOptions options) {
  if (Error failed = registerSetupClass()) return failed;
  auto window = std::make_unique<WinSetupWindow>(std::move(options));
  // On failure the destructor of `window` cleans up whatever `create` had made.
  if (Error failed = window->create()) return failed;
  return std::unique_ptr<SetupWindow>(std::move(window));
}

}  // namespace dorv::plat::win32
