/*
 * Lets a test call the agent's coroutines like plain functions and steer the simulated tools.
 * ToolsWorld points the agent's data folder at the simulated computer for the life of the test,
 * and its helpers edit the JSON files that hold the simulated state.
 */
#pragma once

// A simulated computer with a data folder, for running the real tool command lines against the
// simulated usbipd-win and usbip-win2.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "agent/state/data_files.h"
#include "base/async.h"
#include "support/log_capture.h"
#include "support/run_task.h"
#include "support/sim_world.h"

namespace dorv::agent::testing {

inline const std::string kFlash = "USB\\VID_0781&PID_5567\\4C530001";
inline const std::string kKeyboard = "USB\\VID_413C&PID_2113\\5&2a1b&0&4";
inline const std::string kUnplugged = "USB\\VID_1234&PID_5678\\GONE01";

// runTask takes a coroutine without a result, so the value is carried out through the optional.
// Task<void> needs the overload below, as there is no optional of void.
template <class T>
T await(Task<T> task) {
  std::optional<T> out;
  dorv::testing::runTask([&](auto) -> Task<void> { out = co_await std::move(task); });
  return std::move(*out);
}

inline void await(Task<void> task) {
  dorv::testing::runTask([&](auto) -> Task<void> { co_await std::move(task); });
}

class ToolsWorld : public ::testing::Test {
 protected:
  explicit ToolsWorld(simworld::WorldOptions options = {}) : pc(std::move(options)) {
    setMachineFilePath(pc.root() + "/machine.json");
  }
  ~ToolsWorld() override { setMachineFilePath(""); }

  // Whether usbipd-win holds a binding for the plugged-in device `id`.
  bool boundNow(const std::string& id) {
    return !pc.state("devtree.json")["nodes"][id]["usbipd"]["persisted_guid"].is_null();
  }
  void bindNow(const std::string& id, const std::string& guid) {
    pc.editState("devtree.json",
                 [&](auto& t) { t["nodes"][id]["usbipd"]["persisted_guid"] = guid; });
  }
  void addUnplugged(const std::string& id, const std::string& guid) {
    pc.editState("devtree.json", [&](auto& t) {
      // Unplugged devices have a list of their own outside "nodes", so boundNow can't be used for
      // them.
      t["usbipd_unplugged"].push_back(
          {{"instance_id", id}, {"persisted_guid", guid}, {"description", "Gone"}});
    });
  }
  void fault(const std::string& key, nlohmann::json rule) {
    // A second rule for the same key replaces the first.
    pc.editState("faults.json", [&](auto& f) { f[key] = std::move(rule); });
  }

  dorv::testing::SimWorld pc;
  dorv::testing::ScopedLogCapture logs;
};

}  // namespace dorv::agent::testing
