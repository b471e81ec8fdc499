#pragma once

#include <windows.h>

#include <string>

#include "platform/host.h"
#include "platform/path.h"

namespace dorv::testing {

// wine_helper.exe lives beside the test program.
inline std::string helperPath() {
  auto self = plat::host().env->exePath();
  return plat::path::join({plat::path::dir(self ? *self : std::string()), "wine_helper.exe"});
}

// Wine leaves a few Windows guarantees out (stored access lists, first-instance pipes); the
// tests of those skip there and run on Windows.
inline bool underWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace dorv::testing
