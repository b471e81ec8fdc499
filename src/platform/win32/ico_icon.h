#pragma once

#include <windows.h>

#include "base/bytes.h"

namespace dorv::plat::win32 {

// The image of `ico` (a Windows ICO file whose images are PNG data) closest to `edge` pixels,
// as an icon the caller destroys; null when there is none.
HICON iconOf(const Bytes& ico, int edge);

}  // namespace dorv::plat::win32
