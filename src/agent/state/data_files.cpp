#include "agent/state/data_files.h"

#include <mutex>

#include "base/paths.h"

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
  return fromPath(toPath(machine).parent_path() / toPath(name));
}

}  // namespace dorv::agent
