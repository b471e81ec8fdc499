#include "app/tray/window_slot.h"

namespace dorv::tray {

bool WindowSlot::claim(plat::WindowHandle& held) {
  std::lock_guard lock(mu_);
  held = value_;
  if (value_ != kNone) return false;
  value_ = kOpening;
  return true;
}

void WindowSlot::set(plat::WindowHandle w) {
  std::lock_guard lock(mu_);
  value_ = w;
}

plat::WindowHandle WindowSlot::get() const {
  std::lock_guard lock(mu_);
  return value_;
}

plat::WindowHandle WindowSlot::window() const {
  const plat::WindowHandle w = get();
  return w > kOpening ? w : kNone;
}

}  // namespace dorv::tray
