#include "agent/state/data_files.h"

#include <filesystem>
#include <mutex>

namespace dorv::agent {
namespace {

std::mutex mu;
std::string path;  // guarded by mu

}  // namespace

void setMachineFilePath(std::string p) {
  std::lock_guard lock(mu);
  path = std::move(p);
}

std::string machineFilePath() {
  std::lock_guard lock(mu);
  return path;
}

std::string dataFile(std::string_view name) {
  std::string machine = machineFilePath();
  if (machine.empty()) return "";
  return (std::filesystem::path(machine).parent_path() / std::string(name)).string();
}

}  // namespace dorv::agent
