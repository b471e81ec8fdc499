// Window programs of an older build in the users' sessions: which sessions get a new instance,
// and which old ones end.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/window_client/stale_windows.h"
#include "base/files.h"
#include "base/strings.h"
#include "platform/host.h"
#include "platform/sim/json_util.h"
#include "support/log_capture.h"
#include "support/sim_world.h"

namespace dorv::agent {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Time = std::chrono::system_clock::time_point;

const std::string kProgram = "C:\\Program Files\\Linkvane\\dorv.exe";
const Time kSwap = Time(1000s);

WindowProc proc(uint32_t pid, uint32_t session, std::string image, int startedSeconds) {
  return {pid, session, std::move(image), Time(std::chrono::seconds(startedSeconds))};
}

TEST(StaleWindows, PlansPerSessionOldestFirst) {
  const std::string old = "C:\\Program Files\\Linkvane\\dorv.exe.old";
  struct Case {
    const char* name;
    std::vector<WindowProc> procs;
    Time since;
    std::vector<StaleRestart> want;
  };
  const Case cases[] = {
      {"two users, each an old instance",
       {proc(10, 1, kProgram, 10), proc(20, 2, old, 20)},
       kSwap,
       {{1, {10}, true}, {2, {20}, true}}},
      {"a current instance beside an old copy: no new one",
       {proc(30, 1, old, 50), proc(31, 1, kProgram, 1500)},
       kSwap,
       {{1, {30}, false}}},
      {"oldest first; letter case of the folder ignored",
       {proc(40, 3, "c:\\program files\\LINKVANE\\dorv.exe.old-77", 900), proc(41, 3, old, 100)},
       kSwap,
       {{3, {41, 40}, true}}},
      {"no swap: any instance of the program is current",
       {proc(50, 1, kProgram, 1)},
       Time(),
       {}},
      {"others are left out: session 0, another folder, another name, no image",
       {proc(60, 0, kProgram, 1), proc(61, 1, "C:\\Other\\dorv.exe", 1), proc(62, 1, "C:\\Program Files\\Linkvane\\dorvx.exe", 1),
        proc(63, 1, "", 1)},
       kSwap,
       {}},
  };
  for (const auto& c : cases) EXPECT_EQ(StaleWindows(c.procs, kProgram, c.since), c.want) << c.name;
}

struct StaleRestartFixture : ::testing::Test {
  void processes(json list) { pc.setState("processes.json", std::move(list)); }
  json launches() {
    json out = json::array();
    const std::string text = readFile(pc.root() + "/state/launches.log").valueOr("");
    for (std::string_view line : split(text, '\n')) {
      if (!line.empty()) out.push_back(json::parse(line));
    }
    return out;
  }

  testing::SimWorld pc;
  testing::ScopedLogCapture logs;
};

TEST_F(StaleRestartFixture, EachSessionGetsANewInstanceAndTheOldOnesEnd) {
  pc.editState("sessions.json", [](json& s) { s["sessions"] = {{{"id", 1}, {"token", true}}, {{"id", 2}, {"token", true}}}; });
  const int64_t now = plat::sim::nowUnixMs();
  processes({{{"pid", 100}, {"exe", "dorv.exe.old"}, {"image", kProgram + ".old"}, {"session", 1}, {"created_unix_ms", now - 60000}},
             // This one closes by itself (its successor replaced it) and is not ended.
             {{"pid", 200}, {"exe", "dorv.exe"}, {"image", kProgram}, {"session", 2}, {"created_unix_ms", now - 50000},
              {"ends_at_unix_ms", now + 100}}});
  RestartStaleWindows(kProgram, std::chrono::system_clock::now(), 500ms);
  const json started = launches();
  ASSERT_EQ(started.size(), 2u) << started.dump();
  EXPECT_EQ(started[0]["session"], 1);
  EXPECT_EQ(started[0]["args"], json::array({"--tray", "--replace", "100"}));
  EXPECT_EQ(started[1]["session"], 2);
  EXPECT_EQ(started[1]["args"], json::array({"--tray", "--replace", "200"}));
  EXPECT_EQ(logs->withMessage("stale window ended").size(), 1u) << "only the one that did not end by itself";
  EXPECT_EQ(logs->withMessage("stale window restarted in session 1").size(), 1u);
}

TEST_F(StaleRestartFixture, ASessionWithoutAUserOrANewOneThatDiesKeepsItsOldInstance) {
  pc.editState("sessions.json", [](json& s) {
    s["sessions"] = {{{"id", 1}, {"token", true}}, {{"id", 2}, {"token", false}}};
    s["dies_at_once"] = true;
  });
  const int64_t now = plat::sim::nowUnixMs();
  processes({{{"pid", 100}, {"exe", "dorv.exe"}, {"image", kProgram}, {"session", 1}, {"created_unix_ms", now - 60000}},
             {{"pid", 200}, {"exe", "dorv.exe"}, {"image", kProgram}, {"session", 2}, {"created_unix_ms", now - 60000}}});
  RestartStaleWindows(kProgram, std::chrono::system_clock::now(), 200ms);
  EXPECT_EQ(logs->withMessage("stale window: start the new one").size(), 1u) << "session 2 has no user";
  EXPECT_EQ(logs->withMessage("stale window kept: the new one ended at once").size(), 1u);
  EXPECT_TRUE(logs->withMessage("stale window ended").empty());
  auto snapshot = plat::host().processes->snapshot();
  ASSERT_TRUE(snapshot);
  std::vector<uint32_t> alive;
  for (const auto& p : *snapshot) alive.push_back(p.pid);
  EXPECT_NE(std::find(alive.begin(), alive.end(), 100u), alive.end());
  EXPECT_NE(std::find(alive.begin(), alive.end(), 200u), alive.end());
}

}  // namespace
}  // namespace dorv::agent
