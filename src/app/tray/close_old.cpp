#include "app/tray/close_old.h"

#include <algorithm>
#include <cctype>

#include "platform/host.h"

namespace dorv::tray {

namespace {

using namespace std::chrono_literals;

// Either separator: the image name comes as Windows writes it.
bool isWindowProgram(const std::string& image) {
  std::string base = image.substr(image.find_last_of("/\\") + 1);
  std::transform(base.begin(), base.end(), base.begin(), [](unsigned char c) { return std::tolower(c); });
  return base.starts_with("dorv.exe");
}

}  // namespace

void closeOld(uint32_t pid) {
  auto process = plat::host().processes->open(pid);
  if (!process) return;
  auto image = (*process)->imagePath();
  if (!image || !isWindowProgram(*image)) return;
  (void)plat::host().gui->closeWindowsOf(pid, kTrayClass);
  auto ended = (*process)->wait(10s);
  if (ended && *ended) return;
  (void)(*process)->terminate(0);
  (void)(*process)->wait(5s);
}

}  // namespace dorv::tray
