// The service start's upkeep of the running window programs: after dorv.exe is replaced, the
// instances of the older build in the users' sessions get a new one, on the agent's clock.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <nlohmann/json.hpp>

#include "app/service/window_program.h"
#include "base/clock.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/strings.h"
#include "platform/sim/json_util.h"
#include "support/log_capture.h"
#include "support/manual_time.h"
#include "support/run_task.h"
#include "support/sim_world.h"

namespace dorv::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// Checks that window programs of an older build, still running in a session, are ended and started
// anew there. Each test lays out a program folder and a simulated process list and then calls
// syncClient, which brings dorv.exe up to kNewBuild and returns the restart that is due.
// restartAfter runs that restart on a clock the test moves by hand. The outcome is read back from
// the simulated computer's launch log and from the captured log lines.
constexpr std::string_view kNewBuild = "window program 0.6.49";

class WindowRestart : public ::testing::Test {
 protected:
  WindowRestart() {
    fs::create_directories(folder);
    std::ofstream(folder / "dorv-agent.exe") << "agent";
    // Both sessions have a token, so the number of launches tells whether only the session with
    // the old copy was served.
    pc.editState("sessions.json", [](json& s) { s["sessions"] = {{{"id", 1}, {"token", true}}, {{"id", 2}, {"token", true}}}; });
  }
  ~WindowRestart() override { fs::remove_all(folder); }

  std::string program() const { return fromPath(folder / "dorv.exe"); }
  // A window program started a minute ago that runs until it is ended.
  json running(uint32_t pid, uint32_t session, const std::string& image) const {
    // exe holds the bare file name and image the whole path, so a copy named dorv.exe.old differs
    // from the current program in both.
    return {{"pid", pid}, {"exe", fromPath(toPath(image).filename())}, {"image", image}, {"session", session},
            {"created_unix_ms", plat::sim::nowUnixMs() - 60000}};
  }
  // The log has one JSON object per line. A log that does not exist reads as empty text and gives
  // an empty array, which is how a test sees that nothing was started.
  json launches() const {
    json out = json::array();
    for (std::string_view line : split(readFile(pc.root() + "/state/launches.log").valueOr(""), '\n')) {
      if (!line.empty()) out.push_back(json::parse(line));
    }
    return out;
  }
  // Runs the restart the sync asks for; `after` is the wait it must make on the agent's clock.
  void restartAfter(std::optional<StaleWindowRestart> restart, timing::Duration after) {
    // ASSERT leaves only this helper, before the empty optional is dereferenced; the calling test
    // goes on to its own checks.
    ASSERT_TRUE(restart);
    dorv::testing::runTask([&](asio::any_io_executor ex) -> Task<void> {
      const Context stop = Context::background().withCancel();
      bool done = false;
      // The restart runs beside this coroutine because it has to be suspended on the clock while
      // the clock is moved here. It holds references to stop and done in this frame, so the frame
      // waits for done at the end.
      asio::co_spawn(ex, [&]() -> Task<void> {
        co_await restartStaleWindows(stop, *restart, 100ms);
        done = true;
      }, asio::detached);
      const bool waited = co_await dorv::testing::advanceWhenWaiting(*clock, after);
      EXPECT_TRUE(waited) << "the restart waits on the agent's clock";
      std::function<bool()> over = [&] { return done; };
      // Without the cancel a restart that never reached the expected wait would stay suspended,
      // and the check below could only time out.
      if (!waited) stop.cancel();
      EXPECT_TRUE(co_await dorv::testing::eventually(over));
    });
  }

  timing::ScopedManualClock clock;
  dorv::testing::SimWorld pc;
  dorv::testing::ScopedLogCapture logs;
  // The test's name is part of the folder, so tests running at the same time do not delete each
  // other's files.
  fs::path folder = fs::temp_directory_path() /
                    ("dorv-window-restart-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
};

TEST_F(WindowRestart, AReplacedProgramsOldInstancesAreReplacedFortySecondsLater) {
  std::ofstream(folder / "dorv.exe") << "window program 0.6.48";
  pc.setState("processes.json", json::array({running(100, 1, program())}));
  auto restart = syncClient(kNewBuild, fromPath(folder / "dorv-agent.exe"));
  EXPECT_EQ(readFile(program()).valueOr(""), kNewBuild);
  EXPECT_TRUE(launches().empty()) << "nothing starts before the wait";
  // Here the sync itself replaced the file, and the wait is 40 s; the next test, whose file was
  // already current, waits 5 s.
  restartAfter(restart, 40s);
  const json started = launches();
  ASSERT_EQ(started.size(), 1u) << started.dump();
  EXPECT_EQ(started[0]["session"], 1);
  // The new instance is told the process id of the one it takes over from, here 100.
  EXPECT_EQ(started[0]["args"], json::array({"--tray", "--replace", "100"}));
  EXPECT_EQ(logs->withMessage("stale window ended").size(), 1u) << "the old one did not go by itself";
}

TEST_F(WindowRestart, AnUpToDateProgramStillReplacesAnOldCopyRunningInASession) {
  std::ofstream(folder / "dorv.exe") << kNewBuild;
  // The file on disk is current, so only the image path of process 200 shows that it is an old
  // copy.
  pc.setState("processes.json", json::array({running(100, 1, program()), running(200, 2, program() + ".old")}));
  restartAfter(syncClient(kNewBuild, fromPath(folder / "dorv-agent.exe")), 5s);
  const json started = launches();
  ASSERT_EQ(started.size(), 1u) << "session 1 runs the current copy: " << started.dump();
  EXPECT_EQ(started[0]["session"], 2);
  EXPECT_EQ(started[0]["args"], json::array({"--tray", "--replace", "200"}));
  EXPECT_EQ(logs->withMessage("stale window ended").size(), 1u) << "only the old copy's instance";
}

}  // namespace
}  // namespace dorv::app
