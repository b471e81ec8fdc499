/*
 * Lets tests play Windows and the user against the volume layer by editing the simulator's JSON
 * state: devtree.json holds the device nodes, volumes.json the volumes, and equal storage numbers
 * tie a volume to its disk. A test plugs devices first, then runs its body through withStorage,
 * and reads the same state back to see what was flushed, locked or ejected. Work that has to wait
 * on the clock is launched with start, so that the body can move the manual clock meanwhile and
 * collect the result later.
 */
#pragma once

// A simulated computer with usbip-win2, a USB stick imported at virtual port 1 (a disk with one
// volume, optionally a CD-ROM unit beside it), the agent's clock in the test's hands, captured
// logs, and the volume layer running on the test's executor.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>

#include <memory>
#include <optional>
#include <string>

#include "agent/volumes/storage_release.h"
#include "agent/volumes/volumes_on.h"
#include "base/clock.h"
#include "sim/world/device_fixtures.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/manual_time.h"
#include "support/run_task.h"
#include "support/sim_world.h"

namespace dorv::agent::volumes {

inline const std::string kStick = "USB\\VID_0781&PID_5581\\IMPORTED1";
inline const std::string kStickDisk = "USBSTOR\\DISK&VEN_SANDISK&PROD_ULTRA&REV_1.00\\IMPORTED1&0";
inline const std::string kStickCdrom = "USBSTOR\\CDROM&VEN_SANDISK&PROD_U3&REV_1.00\\IMPORTED1&1";
inline const std::string kStickVolume = "\\\\?\\Volume{5a5a5a5a-0000-0000-0000-000000000001}";
inline const std::string kFlash = "USB\\VID_0781&PID_5567\\4C530001";
inline const std::string kFlashVolume = "\\\\?\\Volume{7d3c1a52-4e1b-11ee-9a3c-806e6f6e6963}";
inline constexpr int kPort = 1;

// A task started now whose result the test picks up later.
template <class T>
struct Started {
  // Shared with the completion handler, so the handler can still store the value when the Started
  // is already gone, and copies see the same result.
  std::shared_ptr<std::optional<T>> result = std::make_shared<std::optional<T>>();
  bool ready() const { return result->has_value(); }
  // Valid only once ready() is true; before that the optional is empty and reading it is
  // undefined.
  T& operator*() { return **result; }
  T* operator->() { return &**result; }
};

// If the task throws, the test is marked failed and the result stays empty, so a wait for ready()
// runs out instead of reading a value that was never made. The handler takes a value, so T cannot
// be void.
template <class T>
Started<T> start(asio::any_io_executor ex, Task<T> task) {
  Started<T> s;
  asio::co_spawn(ex, std::move(task), [out = s.result](std::exception_ptr e, T value) {
    if (e) {
      ADD_FAILURE() << "task threw";
      return;
    }
    *out = std::move(value);
  });
  return s;
}

class VolumesWorld : public ::testing::Test {
 protected:
  using json = nlohmann::json;

  // Runs `body` with the volume layer, then waits for what it left running.
  template <class F>
  void withStorage(F body) {
    testing::runTask([&](asio::any_io_executor ex) -> Task<void> {
      // Lives past the body: a failed CO_ASSERT ends only the body's coroutine, and the join below
      // still runs before the storage goes.
      auto storage = std::make_shared<StorageRelease>(ex);
      co_await body(ex, *storage);
      co_await storage->join();
    });
  }

  // A device of usbip-win2 at the port; with `disk` its disk has the stick's volume.
  void plugImported(const std::string& id, bool disk, bool cdrom) {
    pc.editState("devtree.json", [&](json& t) {
      json children = json::array();
      if (disk) {
        children.push_back(kStickDisk);
        // The storage numbers {7, 5} must equal those of the volume added below; they are the link
        // between the two.
        t["nodes"][kStickDisk] = {{"class", "DiskDrive"},
                                  {"interfaces", {{std::string(kDiskClass), {"\\\\?\\usbstor#disk#imported1"}}}},
                                  {"storage", {7, 5}},
                                  {"status", {{"started", true}}},
                                  {"children", json::array()}};
      }
      if (cdrom) {
        children.push_back(kStickCdrom);
        t["nodes"][kStickCdrom] = {{"class", "CDROM"},
                                   {"interfaces", {{std::string(kCdromClass), {"\\\\?\\usbstor#cdrom#imported1"}}}},
                                   {"storage", {2, 1}},
                                   {"status", {{"started", true}}},
                                   {"children", json::array()}};
      }
      // Replaces any node of the same id, so plugging again resets its veto, delay and hang. The
      // id is appended to the hub each time, though, so a test that plugs the same device twice
      // has to empty the hub in between.
      t["nodes"][id] = {{"class", "USB"},
                        {"address", kPort},
                        {"status", {{"started", true}}},
                        {"eject", {{"veto_type", 0}, {"veto_name", ""}, {"delay_ms", 0}, {"veto_while_busy", true}}},
                        {"children", children}};
      t["nodes"][simworld::kUdeRootHub]["children"].push_back(id);
    });
    if (disk) {
      pc.editState("volumes.json", [](json& v) {
        v.push_back({{"name", kStickVolume}, {"storage", {7, 5}}, {"busy_by", json::array()}, {"flush_ms", 0}});
      });
    }
  }
  void plugStick() { plugImported(kStick, true, false); }

  // Returns a snapshot, so a later change needs a new call. An unknown name gives an empty object,
  // on which value() falls back to its default.
  json volume(const std::string& name) {
    for (const auto& v : pc.state("volumes.json")) {
      if (v["name"] == name) return v;
    }
    return json::object();
  }
  // An unknown name changes nothing and gives no error.
  void editVolume(const std::string& name, const std::function<void(json&)>& edit) {
    pc.editState("volumes.json", [&](json& vols) {
      for (auto& v : vols) {
        if (v["name"] == name) edit(v);
      }
    });
  }
  // Unlike editVolume, an id that does not exist is created by the lookup, so plug the device
  // first.
  void editNode(const std::string& id, const std::function<void(json&)>& edit) {
    pc.editState("devtree.json", [&](json& t) { edit(t["nodes"][id]); });
  }
  bool ejected(const std::string& id) {
    for (const auto& e : pc.state("devtree.json").value("ejected", json::array())) {
      if (e == id) return true;
    }
    return false;
  }
  // Counts records of exactly this level: a message logged as a warning gives 0 unless Warn is
  // passed.
  size_t logged(std::string_view message, log::Level level = log::Level::Info) {
    size_t n = 0;
    for (const auto& r : logs->withMessage(message)) n += r.level == level ? 1 : 0;
    return n;
  }

  // Declared first and so destroyed last, after the clock and the log capture.
  testing::SimWorld pc{{.devices = {"flash"}}};
  timing::ScopedManualClock clock;
  testing::ScopedLogCapture logs;
};

}  // namespace dorv::agent::volumes
