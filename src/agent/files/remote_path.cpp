/*
 * Turns the text of a path into a volume and a list of names, refusing what Windows could take for
 * another place or a device. splitPath checks the raw text first, then each name, and then applies
 * the stricter Windows rules below the volume. insidePath joins the accepted names again.
 */
#include "agent/files/remote_path.h"

#include <algorithm>
#include <array>

#include "agent/files/file_errors.h"
#include "base/strings.h"

namespace dorv::agent::files {

namespace {

// Names Windows opens as devices, whatever extension follows.
bool isDeviceName(std::string_view name) {
  // "nul .txt" is cut to "nul " at the first dot and then to "nul", so it is refused like NUL
  // itself.
  std::string_view base = name.substr(0, name.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  std::string upper = toUpper(base);
  static constexpr std::array<std::string_view, 6> kPlain = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  if (std::find(kPlain.begin(), kPlain.end(), upper) != kPlain.end()) return true;
  if (upper.starts_with("COM") || upper.starts_with("LPT")) {
    std::string_view digit = std::string_view(upper).substr(3);
    // COM0..COM9 and the superscripts ¹ ² ³, which Windows also reads as digits here.
    if (digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9') return true;
    // Each superscript takes two bytes in UTF-8, so the single-character test above cannot match
    // it.
    if (digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3") return true;
  }
  return false;
}

}  // namespace

std::string RemotePath::insidePath() const {
  if (inside.empty()) return ".";
  std::string out;
  for (const auto& name : inside) out += (out.empty() ? "" : "/") + name;
  return out;
}

bool isWindowsName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // Unsigned, because the bytes of non-ASCII names could be negative as plain char and would then
  // fail the test for control characters.
  for (unsigned char c : name) {
    if (c < 0x20 || std::string_view("<>:\"/\\|?*").find(static_cast<char>(c)) != std::string_view::npos) {
      return false;
    }
  }
  if (name.back() == '.' || name.back() == ' ') return false;
  return !isDeviceName(name);
}

std::string_view trimSlashes(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

std::string lastName(std::string_view path) {
  std::string_view trimmed = trimSlashes(path);
  size_t slash = trimmed.rfind('/');
  return std::string(slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1));
}

Result<RemotePath> splitPath(std::string_view path) {
  // The length of 3 keeps the NUL in the set; without it the literal would end before that byte. A
  // leading "//" has to be caught here, since trimming would hide it.
  if (path.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos || path.starts_with("//") ||
      path.size() > kMaxPathBytes) {
    return kBadPath;
  }
  auto names = split(trimSlashes(path), '/');
  for (const auto& name : names) {
    if (name.empty() || name == "." || name == "..") return kBadPath;
  }
  // The volume name skips the Windows rules; FileServer::open accepts it only if it equals the
  // name of an offered root.
  RemotePath out{names.front(), {names.begin() + 1, names.end()}};
  for (const auto& name : out.inside) {
    if (!isWindowsName(name)) return kBadPath;
  }
  return out;
}

}  // namespace dorv::agent::files
