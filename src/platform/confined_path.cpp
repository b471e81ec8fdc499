/*
 * Checks and splits a path as text, without looking at the disk.
 */
#include "platform/confined_path.h"

#include "base/strings.h"
#include "platform/file_security.h"

namespace dorv::plat {

Result<std::vector<std::string>> confinedComponents(std::string_view rel) {
  std::string path(rel);
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  if (!path.empty() && path.front() == '/') return Error::wrap(std::string(rel), kPathEscapes);
  if (path.size() >= 2 && path[1] == ':') return Error::wrap(std::string(rel), kPathEscapes);
  std::vector<std::string> out;
  for (auto& part : split(path, '/')) {
    // "a//./b" gives {"a", "b"}; "" gives an empty list, not an error.
    if (part.empty() || part == ".") continue;
    // Refused even in "a/../b", which would stay inside.
    if (part == "..") return Error::wrap(std::string(rel), kPathEscapes);
    out.push_back(part);
  }
  return out;
}

}  // namespace dorv::plat
