#pragma once

#include <memory>
#include <string>

#include "platform/file_security.h"

namespace dorv::plat::win32 {

// A folder whose operations stay inside it: every folder on the way to a path is opened without
// following reparse points and held, undeletable, until the operation is done.
Result<std::unique_ptr<ConfinedRoot>> openWinRoot(const std::string& dir);

}  // namespace dorv::plat::win32
