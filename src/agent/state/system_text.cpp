/*
 * Turns the Windows version and console output into text, testing for UTF-8 before the OEM
 * conversion because plain ASCII and valid UTF-8 need none.
 */
#include "agent/state/system_text.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "platform/host.h"

namespace dorv::agent {
std::string osVersion() {
  auto v = plat::host().sysInfo->osVersion();
  if (!v.ok()) return "";
  return fmt::format("{}.{}.{}", v->major, v->minor, v->build);
}

std::string decodeOutput(std::string_view bytes) {
  if (isValidUtf8(bytes)) return std::string(bytes);
  std::string text = plat::host().sysInfo->decodeOem(bytes);
  return text.empty() ? std::string(bytes) : text;
}

}  // namespace dorv::agent
