#pragma once

// A simulated Windows computer for a test: a temporary world folder, made the platform host of
// this process (and its environment: ProgramData, ProgramFiles, SystemRoot, ... point into it)
// until the fixture is destroyed.
//
//   dorv::testing::SimWorld pc;                      // flash drive, keyboard, loopback device
//   pc.editState("volumes.json", [](auto& v) { v[0]["busy_by"] = {"WINWORD.EXE"}; });
//   auto node = dorv::plat::host().deviceTree->locate("USB\\VID_0781&PID_5567\\4C530001");

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/host.h"
#include "platform/sim/world.h"
#include "sim/world/world_builder.h"

namespace dorv::testing {

class SimWorld {
 public:
  explicit SimWorld(simworld::WorldOptions options = {});
  ~SimWorld();
  SimWorld(const SimWorld&) = delete;
  SimWorld& operator=(const SimWorld&) = delete;

  const std::string& root() const { return world_.root(); }
  const plat::sim::World& world() const { return world_; }
  plat::Host& host() { return *host_; }
  // Where the tools were installed from; the multi-call program itself.
  static std::string simtoolPath();

  // The world's Windows folders: fsPath("Windows/System32/netsh.exe").
  std::string fsPath(const std::string& rel) const { return world_.fsPath(rel); }

  // State files, read and written whole (aborts the test program on a broken file).
  nlohmann::json state(const std::string& file) const;
  void setState(const std::string& file, const nlohmann::json& doc);
  void editState(const std::string& file, const std::function<void(nlohmann::json&)>& edit);

  // Makes the named pipe one that exists but is never free: a socket file nobody accepts on,
  // whose every connection is refused (every instance busy).
  void blockPipe(const std::string& name);

 private:
  plat::sim::World world_;
  std::shared_ptr<plat::Host> host_;
  std::optional<plat::ScopedHost> scoped_;
  std::vector<std::pair<std::string, std::optional<std::string>>> savedEnv_;
};

}  // namespace dorv::testing
