#pragma once

#include <string>

#include "platform/host.h"
#include "platform/path.h"

namespace dorv::testing {

// wine_helper.exe lives beside the test program.
inline std::string helperPath() {
  auto self = plat::host().env->exePath();
  return plat::path::join({plat::path::dir(self ? *self : std::string()), "wine_helper.exe"});
}

}  // namespace dorv::testing
