#include "agent/control/host_facts.h"

#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>

#include "base/strings.h"

namespace dorv::agent {

namespace {

std::string localHostName() {
  std::array<char, 256> buf{};
  if (gethostname(buf.data(), buf.size() - 1) != 0) return "";
  return buf.data();
}

// Each /proc/<pid>/comm names the process's executable (cut at 15 characters by the kernel).
Result<std::set<std::string>> procNames() {
  std::set<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc", ec);
  if (ec) return errorf("process snapshot: {}", ec.message());
  for (const auto& entry : it) {
    const std::string pid = entry.path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    if (comm && std::getline(comm, name) && !name.empty()) names.insert(toLower(name));
  }
  return names;
}

}  // namespace

HostFacts HostFacts::native() {
  return HostFacts{localHostName, [] { return std::string(); }, procNames};
}

}  // namespace dorv::agent
