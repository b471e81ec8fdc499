#pragma once

// The data folder as the service leaves it: never a folder an ordinary user planted (moved
// aside), and readable but not writable by users.

#include <string>

#include "base/error.h"

namespace dorv::app {

// No error when the folder does not exist yet, or is a real folder owned by the local system
// account, Administrators or the service's own account; "untrusted" for anything else.
Error trustedDir(const std::string& path);
void prepareDataDir(const std::string& path);

// System and Administrators in full, users read and run; files and folders inherit it.
inline constexpr const char* kDataFolderSddl =
    "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";

}  // namespace dorv::app
