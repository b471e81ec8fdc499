// The notification-area icon of the tray program: a hidden window of class "SystrayClass" owns
// it, a right click shows the menu, WM_CLOSE ends the loop. Other threads change the icon, the
// tooltip and the items through shared state and a posted message; the menu is made afresh from
// that state on every right click.

#include <windows.h>
#include <shellapi.h>

#include <mutex>
#include <vector>

#include "base/utf16_win32.h"
#include "platform/win32/ico_icon.h"
#include "platform/win32/gui_shell.h"

namespace dorv::plat::win32 {

namespace {

constexpr wchar_t kClassName[] = L"SystrayClass";
constexpr UINT kIconMessage = WM_APP + 1;  // the notification icon's mouse events
constexpr UINT kRefreshMessage = WM_APP + 2;
constexpr UINT kIconId = 1;
constexpr UINT kFirstCommand = 1000;

struct ItemState {
  std::string title, tooltip;
  bool separator = false, visible = true, enabled = true;
  std::function<void()> onClick;
};

class WinTray;

class WinTrayItem : public TrayItem {
 public:
  WinTrayItem(WinTray& tray, size_t index) : tray_(tray), index_(index) {}
  void setTitle(std::string_view title) override;
  void show() override;
  void hide() override;
  void disable() override;

 private:
  WinTray& tray_;
  size_t index_;
};

class WinTray : public Tray {
 public:
  ~WinTray() override {
    if (icon_) ::DestroyIcon(icon_);
  }

  void setIcon(const TrayIcon& icon) override {
    std::lock_guard lock(mu_);
    iconBytes_ = icon.ico;
    refreshLocked();
  }
  void setTooltip(std::string_view text) override {
    std::lock_guard lock(mu_);
    tooltip_ = widen(text);
    refreshLocked();
  }
  std::shared_ptr<TrayItem> addItem(std::string_view title, std::string_view tooltip,
                                    std::function<void()> onClick) override {
    std::lock_guard lock(mu_);
    items_.push_back({std::string(title), std::string(tooltip), false, true, true, std::move(onClick)});
    return std::make_shared<WinTrayItem>(*this, items_.size() - 1);
  }
  void addSeparator() override {
    std::lock_guard lock(mu_);
    items_.push_back({.separator = true});
  }
  void onLeftClick(std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    leftClick_ = std::move(fn);
  }

  Error run(const std::function<void()>& onReady) override {
    const HINSTANCE instance = ::GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{.cbSize = sizeof(WNDCLASSEXW), .lpfnWndProc = &WinTray::proc, .hInstance = instance,
                   .lpszClassName = kClassName};
    if (!::RegisterClassExW(&wc) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
      return lastWinError("register the tray window class");
    }
    HWND hwnd = ::CreateWindowExW(0, kClassName, L"Linkvane", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr, instance, this);
    if (!hwnd) return lastWinError("create the tray window");
    {
      std::lock_guard lock(mu_);
      hwnd_ = hwnd;
    }
    NOTIFYICONDATAW data = iconData(NIF_MESSAGE | NIF_TIP);
    data.uCallbackMessage = kIconMessage;
    if (!::Shell_NotifyIconW(NIM_ADD, &data)) return lastWinError("add the notification icon");
    if (onReady) onReady();
    MSG msg;
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
    return {};
  }

  void quit() override {
    std::lock_guard lock(mu_);
    if (hwnd_) ::PostMessageW(hwnd_, WM_CLOSE, 0, 0);
  }

  void editItem(size_t index, const std::function<void(ItemState&)>& edit) {
    std::lock_guard lock(mu_);
    if (index < items_.size()) edit(items_[index]);
  }

 private:
  NOTIFYICONDATAW iconData(UINT flags) {
    NOTIFYICONDATAW data{.cbSize = sizeof(NOTIFYICONDATAW), .hWnd = hwnd_, .uID = kIconId, .uFlags = flags};
    return data;
  }

  // Asks the tray's thread to show the new icon and tooltip.
  void refreshLocked() {
    if (hwnd_) ::PostMessageW(hwnd_, kRefreshMessage, 0, 0);
  }

  void refresh() {
    std::lock_guard lock(mu_);
    NOTIFYICONDATAW data = iconData(NIF_TIP);
    wcsncpy(data.szTip, tooltip_.c_str(), std::size(data.szTip) - 1);
    HICON icon = iconOf(iconBytes_, ::GetSystemMetrics(SM_CXSMICON));
    if (icon) {
      data.uFlags |= NIF_ICON;
      data.hIcon = icon;
    }
    ::Shell_NotifyIconW(NIM_MODIFY, &data);
    if (icon) {
      if (icon_) ::DestroyIcon(icon_);
      icon_ = icon;
    }
  }

  void showMenu() {
    HMENU menu = ::CreatePopupMenu();
    std::vector<std::function<void()>> actions;
    {
      std::lock_guard lock(mu_);
      for (const ItemState& item : items_) {
        if (item.separator) {
          ::AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
          continue;
        }
        if (!item.visible) continue;
        actions.push_back(item.onClick);
        const UINT flags = MF_STRING | (item.enabled && item.onClick ? MF_ENABLED : MF_GRAYED);
        ::AppendMenuW(menu, flags, kFirstCommand + actions.size() - 1, widen(item.title).c_str());
      }
    }
    POINT at;
    ::GetCursorPos(&at);
    // The menu closes when the user clicks elsewhere only if its window is in front.
    ::SetForegroundWindow(hwnd_);
    const UINT chosen = ::TrackPopupMenu(menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, at.x, at.y, 0, hwnd_, nullptr);
    ::DestroyMenu(menu);
    if (chosen >= kFirstCommand && chosen - kFirstCommand < actions.size() && actions[chosen - kFirstCommand]) {
      actions[chosen - kFirstCommand]();
    }
  }

  static LRESULT CALLBACK proc(HWND hwnd, UINT message, WPARAM w, LPARAM l) {
    if (message == WM_NCCREATE) {
      auto* create = reinterpret_cast<CREATESTRUCTW*>(l);
      ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<WinTray*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!self) return ::DefWindowProcW(hwnd, message, w, l);
    switch (message) {
      case kRefreshMessage:
        self->refresh();
        return 0;
      case kIconMessage:
        if (LOWORD(l) == WM_LBUTTONUP) {
          std::function<void()> click;
          {
            std::lock_guard lock(self->mu_);
            click = self->leftClick_;
          }
          if (click) click();
        } else if (LOWORD(l) == WM_RBUTTONUP || LOWORD(l) == WM_CONTEXTMENU) {
          self->showMenu();
        }
        return 0;
      case WM_CLOSE:
        ::DestroyWindow(hwnd);
        return 0;
      case WM_DESTROY: {
        NOTIFYICONDATAW data = self->iconData(0);
        ::Shell_NotifyIconW(NIM_DELETE, &data);
        {
          std::lock_guard lock(self->mu_);
          self->hwnd_ = nullptr;
        }
        ::PostQuitMessage(0);
        return 0;
      }
      default:
        return ::DefWindowProcW(hwnd, message, w, l);
    }
  }

  std::mutex mu_;
  HWND hwnd_ = nullptr;                // (mu_)
  Bytes iconBytes_;                    // (mu_)
  std::wstring tooltip_;               // (mu_)
  std::vector<ItemState> items_;       // (mu_)
  std::function<void()> leftClick_;    // (mu_)
  HICON icon_ = nullptr;               // the tray thread's
};

void WinTrayItem::setTitle(std::string_view title) {
  tray_.editItem(index_, [&](ItemState& s) { s.title = title; });
}
void WinTrayItem::show() {
  tray_.editItem(index_, [](ItemState& s) { s.visible = true; });
}
void WinTrayItem::hide() {
  tray_.editItem(index_, [](ItemState& s) { s.visible = false; });
}
void WinTrayItem::disable() {
  tray_.editItem(index_, [](ItemState& s) { s.enabled = false; });
}

}  // namespace

std::unique_ptr<Tray> makeTray() { return std::make_unique<WinTray>(); }

}  // namespace dorv::plat::win32
