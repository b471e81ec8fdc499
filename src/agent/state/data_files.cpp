/*
 * Holds the machine file's path behind a mutex and derives the paths of its neighbours from it:
 * with C:\data\machine.json set, "claim" gives C:\data\claim.
 */
#include "agent/state/data_files.h"

#include <mutex>

#include "base/paths.h"

namespace dorv::agent {
namespace {

std::mutex pathMu;
std::string path;  // guarded by pathMu

}  // namespace

void setMachineFilePath(std::string p) {
  std::lock_guard lock(pathMu);
  path = std::move(p);
}

std::string machineFilePath() {
  std::lock_guard lock(pathMu);
  return path;
}

std::string dataFile(std::string_view name) {
  std::string machine = machineFilePath();
  if (machine.empty()) return "";
  return fromPath(toPath(machine).parent_path() / toPath(name));
}

}  // namespace dorv::agent
