/*
 * Handles paths as text, without looking at the disk or resolving "..".
 */
#include "platform/path.h"

namespace dorv::plat::path {

namespace {
bool isSep(char c) { return c == '/' || c == '\\'; }
}  // namespace

std::string join(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    if (!out.empty() && !isSep(out.back())) out += sep;
    // Only later parts lose a leading separator, so an absolute first part stays absolute: "/a/"
    // and "/b" give "/a/b".
    if (!out.empty() && isSep(part.front())) part.remove_prefix(1);
    out += part;
  }
  return out;
}

std::string_view base(std::string_view p) {
  size_t at = p.find_last_of("/\\");
  // A path that ends in a separator gives "", as "a/b/" does.
  return at == std::string_view::npos ? p : p.substr(at + 1);
}

std::string_view dir(std::string_view p) {
  size_t at = p.find_last_of("/\\");
  return at == std::string_view::npos ? std::string_view() : p.substr(0, at);
}

}  // namespace dorv::plat::path
