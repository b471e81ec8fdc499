#pragma once

// Windows toast notifications through PowerShell, under the program's own AppUserModelId.

#include "app/tray/tray_status.h"
#include "base/async.h"

namespace dorv::tray {

// Shows `toast` and returns when PowerShell has ended (at most 15 s); a toast that cannot be
// shown is not shown, silently.
Task<void> showToast(Toast toast);

}  // namespace dorv::tray
