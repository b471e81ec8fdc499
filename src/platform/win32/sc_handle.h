#pragma once

// Owns a handle of the service control manager or of one service.

#include <windows.h>

namespace dorv::plat::win32 {

class ScHandle {
 public:
  explicit ScHandle(SC_HANDLE h = nullptr) : h_(h) {}
  ~ScHandle() {
    if (h_) ::CloseServiceHandle(h_);
  }
  ScHandle(ScHandle&& o) noexcept : h_(o.h_) { o.h_ = nullptr; }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  explicit operator bool() const { return h_ != nullptr; }
  SC_HANDLE get() const { return h_; }

 private:
  SC_HANDLE h_;
};

}  // namespace dorv::plat::win32
