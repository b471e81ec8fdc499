#pragma once

#include "base/error.h"

namespace dorv::plat::win32 {

// What the Windows backend does not do yet says so, loudly, instead of pretending.
inline Error notImplemented(std::string_view what) {
  return Error::make(fmt::format("{}: not implemented on this platform", what));
}

}  // namespace dorv::plat::win32
