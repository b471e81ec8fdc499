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

namespace {

std::string inSystemRoot(std::string_view name, std::initializer_list<std::string_view> folder) {
  std::vector<std::string> folders;
  if (auto root = host().env->getenv("SystemRoot")) {
    std::string dir = *root;
    for (std::string_view part : folder) dir = path::join({dir, part});
    folders.push_back(dir);
  }
  std::string found = findExe(name, folders);
  return found.empty() ? std::string(name) : found;
}

}  // namespace

std::string systemExe(std::string_view name) { return inSystemRoot(name, {"System32"}); }

std::string powershellExe() { return inSystemRoot("powershell.exe", {"System32", "WindowsPowerShell", "v1.0"}); }

}  // namespace dorv::plat
