#pragma once

// The one client window of the process: 0 none, 1 being opened, else the window's handle.

#include <mutex>

#include "platform/gui_shell.h"

namespace dorv::tray {

class WindowSlot {
 public:
  static constexpr plat::WindowHandle kNone = 0;
  static constexpr plat::WindowHandle kOpening = 1;

  // Takes the slot for a new window when it is empty; otherwise the handle it holds.
  bool claim(plat::WindowHandle& held);
  void set(plat::WindowHandle w);
  plat::WindowHandle get() const;
  // A real window's handle, or none.
  plat::WindowHandle window() const;

 private:
  mutable std::mutex mu_;
  plat::WindowHandle value_ = kNone;  // (mu_)
};

}  // namespace dorv::tray
