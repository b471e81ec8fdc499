/*
 * Finds a program by probing the disk folder by folder.
 */
#include <sys/stat.h>

#include "platform/host.h"
#include "platform/path.h"
#include "platform/process_runner.h"

namespace dorv::plat {

std::string findExe(std::string_view name, const std::vector<std::string>& folders) {
  for (const std::string& folder : folders) {
    // join would skip an empty folder and leave the bare name, which stat looks up in the current
    // directory.
    if (folder.empty()) continue;
    std::string candidate = path::join({folder, name});
    struct stat st{};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate;
  }
  return "";
}

std::string powershellExe() {
  auto& env = *host().env;
  std::vector<std::string> folders;
  // Without SystemRoot the list stays empty, so the bare name is returned.
  if (auto root = env.getenv("SystemRoot")) folders.push_back(path::join({*root, "System32", "WindowsPowerShell", "v1.0"}));
  std::string found = findExe("powershell.exe", folders);
  return found.empty() ? "powershell.exe" : found;
}

}  // namespace dorv::plat
