/*
 * Converts through std::u8string, which std::filesystem::path takes as UTF-8.
 */
#include "base/paths.h"

namespace dorv {

std::filesystem::path toPath(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string fromPath(const std::filesystem::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// An absolute name replaces dir, as path's operator/ defines.
std::string joinPath(std::string_view dir, std::string_view name) {
  return fromPath(toPath(dir) / toPath(name));
}

}  // namespace dorv
