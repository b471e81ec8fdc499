// The client window as a user meets it on a simulated computer: dorv opens the account's web
// client, served by a real dorv-server, in a real headless Chromium, and the page reaches the
// program through dorvNative. Every call is made from inside the page, as the web client makes it.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/host.h"
#include "platform/sim/sim_gui_shell.h"
#include "support/child_process.h"
#include "support/serving_address.h"
#include "support/sim_world.h"
#include "support/wait_until.h"
#include "support/webview_runtime.h"

namespace dorv {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::ChildProcess;

constexpr const char* kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
  return testing::waitUntil(done, limit, 20ms);
}

bool alive(int pid) { return pid > 0 && ::kill(pid, 0) == 0; }

struct ChromiumClientWindow : ::testing::Test {
  void SetUp() override {
    if (::access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "Chromium is not installed (scripts/setup)";
    auto served = ChildProcess::start({DORV_SERVER_BIN, "--data", pc.root() + "/server", "--insecure-http",
                                       "--listen", "127.0.0.1:0"});
    ASSERT_TRUE(served) << served.error().message();
    server = std::move(*served);
    ASSERT_TRUE(eventually([&] { return !testing::servingAddress(server->output()).empty(); })) << server->output();
    site = "http://" + testing::servingAddress(server->output());

    std::filesystem::create_directories(data);
    std::ofstream(data + "/machine.json") << R"({"machine":"m-1","e2e":"AB:CD"})";
    pc.editState("gui.json", [](json& g) { g["webview"] = "chromium"; });
    EXPECT_FALSE(testing::installWebviewRuntime());
  }

  void TearDown() override {
    if (tray) tray->stop(10s);
    if (server) server->stop(10s);
  }

  // dorv in the tray, its window opened by a click on the icon; the window's handle.
  plat::WindowHandle openWindow() {
    auto started = ChildProcess::start({DORV_TRAY_BIN, "--tray", "--site", site},
                                       {{"LOCALAPPDATA", pc.fsPath("Users/user/AppData/Local")}});
    EXPECT_TRUE(started) << started.error().message();
    if (!started) return 0;
    tray = std::move(*started);
    const auto pid = static_cast<uint32_t>(tray->pid());
    EXPECT_TRUE(eventually([&] { return trayRunning(pid); })) << tray->output();
    EXPECT_FALSE(plat::sim::clickTray(pc.world(), pid, plat::sim::kTrayIcon));
    plat::WindowHandle handle = 0;
    EXPECT_TRUE(eventually([&] {
      const json all = windows();
      for (const auto& [key, w] : all.items()) {
        if (w.value("closed", false) || w.value("navigations", json::array()).empty()) continue;
        handle = std::stoull(key);
      }
      return handle != 0;
    })) << tray->output();
    return handle;
  }

  bool trayRunning(uint32_t pid) {
    return pc.state("gui.json").value("trays", json::object()).value(std::to_string(pid), json::object()).value("running", false);
  }
  json windows() { return pc.state("gui.json").value("windows", json::object()); }
  json window(plat::WindowHandle w) { return windows().value(std::to_string(w), json::object()); }

  void request(const json& r) {
    pc.editState("gui.json", [&](json& g) { g["window_requests"].push_back(r); });
  }

  // The value of `expression`, awaited in the window's page; {"error": ...} when it threw.
  json evaluate(plat::WindowHandle w, const std::string& expression) {
    const std::string id = "e" + std::to_string(++evaluations);
    request({{"window", w}, {"evaluate", expression}, {"id", id}});
    json outcome;
    EXPECT_TRUE(eventually([&] {
      outcome = window(w).value("evaluations", json::object()).value(id, json());
      return !outcome.is_null();
    })) << expression << "\n" << tray->output();
    return outcome;
  }

  // dorvNative(command, argument) from the page: {"ok": result} or {"rejected": text}.
  json native(plat::WindowHandle w, const std::string& command, const std::string& argument) {
    const json outcome = evaluate(w, "dorvNative(" + json(command).dump() + ", " + json(argument).dump() +
                                         ").then(r => ({ok: r}), e => ({rejected: e}))");
    return outcome.value("value", outcome);
  }

  testing::SimWorld pc;
  const std::string data = *plat::host().env->getenv("ProgramData") + "/DORV";
  std::unique_ptr<ChildProcess> server, tray;
  std::string site;
  int evaluations = 0;
};

TEST_F(ChromiumClientWindow, ShowsTheWebClientAndAnswersThePageThroughTheBridge) {
  const plat::WindowHandle w = openWindow();
  ASSERT_NE(w, 0u);
  const std::string page = site + "/client?m=m-1&v=0.6.49";
  EXPECT_EQ(window(w)["browser"], "chromium");
  EXPECT_EQ(window(w)["navigations"], json::array({page}));
  // The page is the server's web client, loaded in the browser.
  ASSERT_TRUE(eventually([&] {
    return evaluate(w, "document.readyState === 'complete' && location.href").value("value", json()) == page;
  })) << window(w).dump();
  EXPECT_EQ(evaluate(w, "typeof dorvNative")["value"], "function");

  struct Case {
    std::string command, argument;
    json expected;
  };
  const json notAllowed = {{"rejected", "not allowed"}};
  const std::vector<Case> cases = {
      {"open", "/devices", {{"ok", "ok"}}},
      {"open", "//x", notAllowed},
      {"open", "https://elsewhere.example/", notAllowed},
      {"open", "/a\\b", notAllowed},
      {"open", "/a\r\nb", notAllowed},
      {"open", "/a\nb", notAllowed},
      {"page", "", {{"ok", page}}},
      {"e2e", "", {{"ok", "AB:CD"}}},
      {"agent", "", {{"ok", "missing"}}},
      {"claim", "", {{"rejected", "no claim"}}},  // neither the agent's pipe nor the file
      {"autostart.set", "0", {{"ok", "0"}}},
      {"autostart.get", "", {{"ok", "0"}}},
      {"autostart.set", "1", {{"ok", "1"}}},
      {"autostart.get", "", {{"ok", "1"}}},
      {"theme", "dark", {{"ok", "ok"}}},
      {"nope", "", {{"rejected", "unknown command"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(native(w, c.command, c.argument), c.expected) << c.command << " " << json(c.argument).dump();
  }
  auto run = pc.host().registry->get(plat::Hive::CurrentUser, kRunKey, "DORV");
  ASSERT_TRUE(run && *run);
  EXPECT_TRUE((*run)->sz.ends_with("\" --tray")) << (*run)->sz;
  EXPECT_EQ(window(w)["dark"], true);
  EXPECT_EQ(window(w)["caption"], "#1D222C");
  EXPECT_EQ(native(w, "theme", "light"), json({{"ok", "ok"}}));
  EXPECT_EQ(window(w)["dark"], false);

  // Without the agent's pipe the claim comes from the file; with it, from the agent.
  std::ofstream(data + "/claim") << "  file-claim\n";
  EXPECT_EQ(native(w, "claim", ""), json({{"ok", R"({"claim":"file-claim","machine":"m-1"})"}}));
  auto pipe = pc.host().pipes->listen("DORV-claim", "");
  ASSERT_TRUE(pipe) << pipe.error().message();
  std::thread agent([&] {
    auto client = (*pipe)->waitClient(Context::background().withTimeout(30s));
    if (!client) return;
    (void)(*client)->write("pipe-claim\r\n");
    (void)(*client)->flush();
  });
  EXPECT_EQ(native(w, "claim", ""), json({{"ok", R"({"claim":"pipe-claim","machine":"m-1"})"}}));
  agent.join();

  const std::string shot = std::string(DORV_SCREENSHOT_DIR) + "/client-window.png";
  std::filesystem::remove(shot);
  request({{"window", w}, {"screenshot", shot}});
  ASSERT_TRUE(eventually([&] { return window(w).contains("screenshots") || window(w).contains("screenshot_error"); }));
  ASSERT_EQ(window(w)["screenshots"], json::array({shot})) << window(w).dump();
  std::ifstream png(shot, std::ios::binary);
  std::string magic(8, '\0');
  png.read(magic.data(), 8);
  EXPECT_EQ(magic, "\x89PNG\r\n\x1a\n");

  // Closing the window ends its browser; the program stays in the tray.
  const int browser = window(w)["browser_pid"];
  EXPECT_TRUE(alive(browser));
  ASSERT_FALSE(plat::sim::closeWindow(pc.world(), w));
  EXPECT_TRUE(eventually([&] { return window(w).value("closed", false) && !alive(browser); })) << window(w).dump();
  EXPECT_TRUE(trayRunning(static_cast<uint32_t>(tray->pid())));
}

// The page moves from the pairing page to the computer's once the agent is paired: the program's
// poller navigates on the window's thread.
TEST_F(ChromiumClientWindow, FollowsTheAgentFromThePairingPage) {
  std::ofstream(data + "/machine.json") << R"({"pair_code":"P 1"})";
  const plat::WindowHandle w = openWindow();
  ASSERT_NE(w, 0u);
  const std::string pairing = site + "/client?pair=P+1&v=0.6.49", paired = site + "/client?m=m-2&v=0.6.49";
  EXPECT_EQ(window(w)["navigations"], json::array({pairing}));
  std::ofstream(data + "/machine.json") << R"({"machine":"m-2"})";
  ASSERT_TRUE(eventually([&] { return window(w)["navigations"].size() == 2; })) << window(w).dump();
  EXPECT_EQ(window(w)["navigations"][1], paired);
  EXPECT_TRUE(eventually([&] {
    return evaluate(w, "document.readyState === 'complete' && location.href").value("value", json()) == paired;
  }));
  EXPECT_EQ(native(w, "page", ""), json({{"ok", paired}})) << "the binding survives the navigation";
}

TEST_F(ChromiumClientWindow, TheBrowserEndsWithTheProgram) {
  const plat::WindowHandle w = openWindow();
  ASSERT_NE(w, 0u);
  const int browser = window(w)["browser_pid"];
  ASSERT_TRUE(alive(browser));
  ::kill(static_cast<pid_t>(tray->pid()), SIGKILL);
  tray->wait(10s);
  EXPECT_TRUE(eventually([&] { return !alive(browser); }));
}

}  // namespace
}  // namespace dorv
