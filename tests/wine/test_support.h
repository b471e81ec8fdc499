#pragma once

#include <windows.h>

#include <string>

#include "platform/host.h"
#include "platform/path.h"

namespace dorv::testing {

// The tests' helper programs live beside the test program.
inline std::string siblingProgram(const std::string& name) {
  auto self = plat::host().env->exePath();
  return plat::path::join({plat::path::dir(self ? *self : std::string()), name});
}

inline std::string helperPath() { return siblingProgram("wine_helper.exe"); }

// Wine leaves a few Windows guarantees out (stored access lists, first-instance pipes); the
// tests of those skip there and run on Windows.
inline bool underWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace dorv::testing
