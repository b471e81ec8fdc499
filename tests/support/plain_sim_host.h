#pragma once

// A simulated computer with nothing but its defaults (host name "PC-SIM", no devices), in a
// temporary folder, made the platform host until destroyed. Lighter than SimWorld: no tools.

#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/host.h"
#include "platform/sim/sim_host.h"
#include "platform/sim/world.h"

namespace dorv::testing {

class PlainSimHost {
 public:
  PlainSimHost() : root_(makeRoot()), host_(plat::sim::makeSimHost(plat::sim::World(root_.string()))) {}
  ~PlainSimHost() { std::filesystem::remove_all(root_); }
  PlainSimHost(const PlainSimHost&) = delete;
  PlainSimHost& operator=(const PlainSimHost&) = delete;

 private:
  static std::filesystem::path makeRoot() {
    std::string pattern = (std::filesystem::temp_directory_path() / "dorv-plain-host-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return std::filesystem::temp_directory_path();
    return pattern;
  }

  std::filesystem::path root_;
  plat::ScopedHost host_;
};

}  // namespace dorv::testing
