#pragma once

#include <cstring>
#include <string>
#include <string_view>

#include "base/error.h"

namespace dorv::plat::sim {

// "<what>: <system text>", keeping errno as the platform code.
inline Error errnoError(std::string_view what, int err) {
  return Error::make(std::string(what) + ": " + std::strerror(err), err);
}

}  // namespace dorv::plat::sim
