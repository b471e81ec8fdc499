// dorv as a user meets it on a simulated computer: the tray with its Russian menu, one instance
// per user, the client window on a click, and the exit.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/host.h"
#include "platform/sim/sim_gui_shell.h"
#include "support/child_process.h"
#include "support/sim_world.h"
#include "support/wait_until.h"
#include "support/webview_runtime.h"

namespace dorv {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  return testing::waitUntil(done, limit);
}

struct TrayProgram : ::testing::Test {
  TrayProgram() {
    const std::string data = *plat::host().env->getenv("ProgramData") + "/DORV";
    std::filesystem::create_directories(data);
    std::ofstream(data + "/machine.json") << R"({"machine":"m-1","server":"https://paired.example"})";
    pc.editState("gui.json", [](json& g) { g["webview"] = "virtual"; });
    EXPECT_FALSE(testing::installWebviewRuntime());
  }

  std::unique_ptr<testing::ChildProcess> start(std::vector<std::string> args) {
    args.insert(args.begin(), DORV_TRAY_BIN);
    auto child = testing::ChildProcess::start(args);
    EXPECT_TRUE(child) << child.error().message();
    return child ? std::move(*child) : nullptr;
  }

  json trayOf(uint32_t pid) {
    const json doc = pc.state("gui.json");
    const json trays = doc.value("trays", json::object());
    return trays.value(std::to_string(pid), json::object());
  }
  json windows() { return pc.state("gui.json").value("windows", json::object()); }

  testing::SimWorld pc;
};

TEST_F(TrayProgram, OneInstanceWithItsMenuOpensTheClientWindowAndEndsOnExit) {
  auto first = start({"--tray"});
  ASSERT_TRUE(first);
  const auto pid = static_cast<uint32_t>(first->pid());
  ASSERT_TRUE(eventually([&] { return trayOf(pid).value("tooltip", "") == "Linkvane — агент не установлен"; }))
      << trayOf(pid).dump() << first->output();
  const json tray = trayOf(pid);
  EXPECT_EQ(tray["class"], "SystrayClass");
  EXPECT_EQ(tray["icon"], "inactive");
  const json& items = tray["items"];
  ASSERT_EQ(items.size(), 5u) << items.dump();
  EXPECT_EQ(items[0]["title"], "Открыть Linkvane");
  EXPECT_EQ(items[0]["tooltip"], "Компьютеры и USB-устройства");
  EXPECT_EQ(items[1]["title"], "Агент: не установлен");
  EXPECT_EQ(items[1]["enabled"], false);
  EXPECT_EQ(items[2]["visible"], false);
  EXPECT_EQ(items[3]["separator"], true);
  EXPECT_EQ(items[4]["title"], "Выход");
  EXPECT_TRUE(windows().empty()) << "--tray opens no window";

  // A second start asks the first for its window and ends at once.
  auto second = start({"--tray"});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->wait(10s), 0) << second->output();
  ASSERT_TRUE(eventually([&] { return windows().size() == 1 && !windows().begin().value()["navigations"].empty(); }))
      << first->output();
  const json window = windows().begin().value();
  EXPECT_EQ(window["title"], "Linkvane");
  EXPECT_EQ(window["width"], 1060);
  EXPECT_EQ(window["height"], 720);
  EXPECT_EQ(window["bound"], json::array({"dorvNative"}));
  EXPECT_EQ(window["navigations"], json::array({"https://paired.example/client?m=m-1&v=0.6.49"}));

  // A click on the icon brings the open window forward instead of opening another.
  ASSERT_FALSE(plat::sim::clickTray(pc.world(), pid, plat::sim::kTrayIcon));
  EXPECT_TRUE(eventually([&] { return windows().begin().value().value("foreground", 0) >= 1; }));
  EXPECT_EQ(windows().size(), 1u);

  // "Выход" ends the program, the agent's part untouched.
  ASSERT_FALSE(plat::sim::clickTray(pc.world(), pid, 4));
  EXPECT_EQ(first->wait(10s), 0) << first->output();
  EXPECT_EQ(trayOf(pid).value("running", true), false);
}

}  // namespace
}  // namespace dorv
