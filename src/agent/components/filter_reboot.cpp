#include "agent/components/filter_reboot.h"

#include <charconv>
#include <string>

#include "agent/state/data_files.h"
#include "base/files.h"
#include "base/strings.h"
#include "platform/host.h"

namespace dorv::agent {

namespace {

// Boot times read twice differ by the clock's jitter, never by a restart's worth.
constexpr int64_t kSameBootSeconds = 60;

std::string rebootMark() { return dataFile("filter-reboot"); }

int64_t parseOrZero(std::string_view text) {
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() ? value : 0;
}

}  // namespace

Error markFilterReboot() { return writeReadable(rebootMark(), std::to_string(plat::host().sysInfo->bootTimeUnix())); }

bool filterRebootPending() {
  auto text = readFile(rebootMark());
  if (!text) return false;
  const int64_t marked = parseOrZero(trimSpace(*text));
  const int64_t boot = plat::host().sysInfo->bootTimeUnix();
  if (boot - marked < kSameBootSeconds && marked - boot < kSameBootSeconds) return true;
  (void)removeFile(rebootMark());
  return false;
}

}  // namespace dorv::agent
