#pragma once

// Unpacks a package ZIP into a folder, refusing every entry that could land outside it.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace dorv::agent {

// Why an entry name may not be unpacked ("" when it may): absolute, with a drive letter or a
// ".." part, naming a device (CON, NUL, COM1, ... with or without an extension), or empty parts
// that Windows would fold away.
std::string unsafeEntryName(std::string_view name);

// What a package may unpack to, against archives made to fill the disk: a few small entries
// that declare or inflate to gigabytes, or a directory of entries sharing one compressed body.
struct UnzipLimits {
  uint64_t totalBytes = uint64_t{256} << 20;  // all entries together
  uint64_t entries = 10000;
};

// The first error ends the unpack: "bad path <name>" for an entry that may not be unpacked or
// is a link; an archive over `limits` before anything is written; an entry that inflates to
// another size than it declares; else what the archive reader or the file system said.
Error unzip(const std::string& archive, const std::string& dest, const UnzipLimits& limits = {});

}  // namespace dorv::agent
