#pragma once

// The window program's icons, drawn by its build (tools/icons/make_icons.py).

#include "base/bytes.h"

namespace dorv::tray {

Bytes activeIco();    // white initial on indigo, nine sizes
Bytes inactiveIco();  // the same on grey
Bytes toastPng();     // the active icon, 256 x 256

}  // namespace dorv::tray
