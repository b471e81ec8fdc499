#include "agent/state/system_text.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "platform/host.h"

namespace dorv::agent {
namespace {

bool validUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8SequenceLength(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace

std::string osVersion() {
  auto v = plat::host().sysInfo->osVersion();
  if (!v.ok()) return "";
  return fmt::format("{}.{}.{}", v->major, v->minor, v->build);
}

std::string decodeOutput(std::string_view bytes) {
  if (validUTF8(bytes)) return std::string(bytes);
  std::string text = plat::host().sysInfo->decodeOem(bytes);
  return text.empty() ? std::string(bytes) : text;
}

}  // namespace dorv::agent
