#include "platform/win32/gui_shell.h"

#include <windows.h>
#include <dwmapi.h>
#include <shellapi.h>

#include "base/utf16_win32.h"
#include "platform/win32/handle.h"

namespace dorv::plat::win32 {

namespace {

constexpr DWORD kDarkModeAttribute = 20;       // DWMWA_USE_IMMERSIVE_DARK_MODE
constexpr DWORD kCaptionColorAttribute = 35;   // DWMWA_CAPTION_COLOR
constexpr UINT kReframeFlags = SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_FRAMECHANGED;

HWND hwndOf(WindowHandle w) { return reinterpret_cast<HWND>(w); }

Error dwmError(HRESULT hr, std::string_view what) {
  return SUCCEEDED(hr) ? Error() : Error::make(fmt::format("{}: HRESULT 0x{:08x}", what, static_cast<uint32_t>(hr)),
                                                static_cast<long>(hr));
}

// An auto-reset event; a wait also ends when its context does, through an event of its own.
class WinNamedEvent : public NamedEvent {
 public:
  explicit WinNamedEvent(Handle h) : event_(std::move(h)) {}

  Error signal() override {
    if (!::SetEvent(event_.get())) return lastWinError("signal the open event");
    return {};
  }

  Error wait(const Context& ctx) override {
    Handle ended(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!ended) return lastWinError("wait for the open event");
    HANDLE endedHandle = ended.get();
    auto subscription = ctx.onDone([endedHandle] { ::SetEvent(endedHandle); });
    const HANDLE both[2] = {event_.get(), endedHandle};
    const DWORD got = ::WaitForMultipleObjects(2, both, FALSE, INFINITE);
    if (got == WAIT_OBJECT_0) return {};
    if (got == WAIT_OBJECT_0 + 1) return ctx.err();
    return lastWinError("wait for the open event");
  }

 private:
  Handle event_;
};

struct Search {
  DWORD pid;
  std::wstring className;
  int closed = 0;
};

BOOL CALLBACK closeIfMatching(HWND w, LPARAM param) {
  auto* search = reinterpret_cast<Search*>(param);
  DWORD owner = 0;
  ::GetWindowThreadProcessId(w, &owner);
  if (owner != search->pid) return TRUE;
  wchar_t name[65] = {};
  ::GetClassNameW(w, name, 65);
  if (search->className == name && ::PostMessageW(w, WM_CLOSE, 0, 0)) ++search->closed;
  return TRUE;
}

}  // namespace

Result<OpenedEvent> WinGuiShell::openEvent(std::string_view name) {
  Handle h(::CreateEventW(nullptr, FALSE, FALSE, widen(name).c_str()));
  if (!h) return lastWinError(fmt::format("event {}", name));
  const bool existed = ::GetLastError() == ERROR_ALREADY_EXISTS;
  return OpenedEvent{std::make_unique<WinNamedEvent>(std::move(h)), existed};
}

Error WinGuiShell::shellRunAs(std::string_view file, std::string_view params) {
  const std::wstring wfile = widen(file), wparams = widen(params);
  SHELLEXECUTEINFOW info{.cbSize = sizeof(SHELLEXECUTEINFOW), .fMask = SEE_MASK_NOASYNC, .lpVerb = L"runas",
                         .lpFile = wfile.c_str(), .lpParameters = wparams.c_str(), .nShow = SW_SHOWNORMAL};
  if (!::ShellExecuteExW(&info)) return lastWinError(fmt::format("start {} elevated", file));
  return {};
}

Result<std::unique_ptr<Tray>> WinGuiShell::createTray() { return makeTray(); }

Result<std::unique_ptr<WebView>> WinGuiShell::createWebView(const WebViewOptions&) {
  return Error::make("no browser control in this build: the page opens in the default browser");
}

Error WinGuiShell::restoreAndForeground(WindowHandle w) {
  if (w <= 1) return {};
  if (::IsIconic(hwndOf(w))) ::ShowWindow(hwndOf(w), SW_RESTORE);
  if (!::SetForegroundWindow(hwndOf(w))) return lastWinError("bring the window forward");
  return {};
}

Error WinGuiShell::setDarkMode(WindowHandle w, bool dark) {
  const BOOL on = dark ? TRUE : FALSE;
  return dwmError(::DwmSetWindowAttribute(hwndOf(w), kDarkModeAttribute, &on, sizeof on), "dark mode");
}

Error WinGuiShell::setCaptionColor(WindowHandle w, uint32_t rgb) {
  const COLORREF color = RGB((rgb >> 16) & 0xff, (rgb >> 8) & 0xff, rgb & 0xff);
  return dwmError(::DwmSetWindowAttribute(hwndOf(w), kCaptionColorAttribute, &color, sizeof color), "caption colour");
}

Error WinGuiShell::reframe(WindowHandle w) {
  if (!::SetWindowPos(hwndOf(w), nullptr, 0, 0, 0, 0, kReframeFlags)) return lastWinError("reframe the window");
  return {};
}

Result<int> WinGuiShell::closeWindowsOf(uint32_t pid, std::string_view className) {
  Search search{pid, widen(className)};
  ::EnumWindows(closeIfMatching, reinterpret_cast<LPARAM>(&search));
  return search.closed;
}

}  // namespace dorv::plat::win32
