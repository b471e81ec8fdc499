#pragma once

// Unpacks a package ZIP into a folder, refusing every entry that could land outside it.

#include <string>
#include <string_view>

#include "base/error.h"

namespace dorv::agent {

// Why an entry name may not be unpacked ("" when it may): absolute, with a drive letter or a
// ".." part, naming a device (CON, NUL, COM1, ... with or without an extension), or empty parts
// that Windows would fold away.
std::string unsafeEntryName(std::string_view name);

// The first error ends the unpack: "bad path <name>" for an entry that may not be unpacked or
// is a link, else what the archive reader or the file system said.
Error unzip(const std::string& archive, const std::string& dest);

}  // namespace dorv::agent
