#include <sys/stat.h>

#include "platform/path.h"
#include "platform/process_runner.h"

namespace dorv::plat {

std::string findExe(std::string_view name, const std::vector<std::string>& folders) {
  for (const std::string& folder : folders) {
    if (folder.empty()) continue;
    std::string candidate = path::join({folder, name});
    struct stat st{};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate;
  }
  return "";
}

}  // namespace dorv::plat
