#pragma once

// Remote paths of the file service: a volume name, then folder and file names, joined by "/"
// ("E/docs/a.txt"). The checks here are what keeps a request inside one volume.

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace dorv::agent::files {

inline constexpr size_t kMaxPathBytes = 4096;

struct RemotePath {
  std::string volume;
  std::vector<std::string> inside;  // the names below the volume; empty: the volume itself

  // "a/b" below the volume; "." for the volume itself.
  std::string insidePath() const;
};

// Refuses (kBadPath) a backslash, colon or NUL, a leading "//", more than kMaxPathBytes, an
// empty, "." or ".." name, and a name below the volume that Windows would not take as a plain
// name. Leading and trailing slashes are ignored.
Result<RemotePath> splitPath(std::string_view path);

// A name Windows takes for a plain file or folder: not empty, none of its forbidden
// characters, no trailing dot or space, and no device name (NUL, COM1, "con.txt", ...).
bool isWindowsName(std::string_view name);

// The path without its leading and trailing slashes.
std::string_view trimSlashes(std::string_view path);

// The last name of a path, after its leading and trailing slashes are removed.
std::string lastName(std::string_view path);

}  // namespace dorv::agent::files
