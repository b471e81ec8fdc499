// The window task while the page cannot be shown yet, on a simulated computer with the clock
// moved by the test: the setup window shows the keeper's progress, closes once the page is
// ready and the server probe has ended, and hands its place to the client window.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <tuple>
#include <vector>

#include "app/tray/client_window.h"
#include "app/tray/local_facts.h"
#include "base/clock.h"
#include "base/files.h"
#include "platform/host.h"
#include "support/manual_time.h"
#include "support/sim_world.h"
#include "support/wait_until.h"
#include "support/webview_runtime.h"

namespace dorv::tray {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Runs runClientWindow on a thread of its own against simulated windows, which are recorded in
// gui.json. The test plays the other parties: it rewrites components.json for the keeper, adds
// window requests for the user, and fulfils a promise for the server probe. The setup window reads
// its files again on a timer of the manual clock, so nothing there changes until a test moves the
// clock. The waits in real time only let the window's thread catch up. A task ends when its
// windows are closed, which the destructor sees to.
struct WindowTask : ::testing::Test {
  WindowTask() {
    std::filesystem::create_directories(dataDir());
    write("machine.json", R"({"machine":"m-1","server":"https://paired.example"})");
    pc.editState("gui.json", [](json& g) { g["webview"] = "virtual"; });
    // State 4 is a running service; the test with the stopped agent sets it to 1.
    pc.editState("services.json", [](json& s) {
      s["DORVAgent"] = {{"type", "own"}, {"start", 2}, {"state", 4}, {"binary", "C:\\DORV\\dorv-agent.exe"}};
    });
  }
  // The task runs as long as a window is open, so the join would hang without the close requests.
  // The join itself is needed because destroying a running std::thread ends the process. It also
  // comes before the members the task refers to are destroyed.
  ~WindowTask() override {
    // A named copy, because items() only refers to the JSON object it walks through.
    const json all = windows();
    for (const auto& [handle, w] : all.items()) {
      if (!w.value("closed", false)) closeWindow(std::stoull(handle));
    }
    if (task.joinable()) task.join();
  }

  void write(const std::string& name, const std::string& text) { std::ofstream(dataFile(name)) << text; }
  // The installer helper returns an error, empty on success. ASSERT in here leaves this function
  // only, not the test.
  void runtimeInstalled() { ASSERT_FALSE(testing::installWebviewRuntime()); }

  void start() {
    task = std::thread([this] {
      runClientWindow(WindowParts{.slot = slot, .page = page, .bridge = bridge,
                                  .checkMain = [this] {
                                    // The count is more than a statistic: a promise gives out its
                                    // future once, and a second probe would throw.
                                    ++probes;
                                    return probeDone.get_future();
                                  },
                                  .every2s = [](std::function<void()>) { return [] {}; }});
      // Set after the window task has returned, so a test can wait for the end with a limit
      // instead of joining.
      ended = true;
    });
  }

  json windows() { return pc.state("gui.json").value("windows", json::object()); }
  // Finds the first window of a class, or, for an empty class, the first record without one.
  // Closed windows stay on record and are found too, which is how the tests can check that the
  // setup window closed. The keys of the JSON object are the handles written as decimal text.
  std::optional<std::pair<plat::WindowHandle, json>> windowOf(const std::string& cls) {
    const json all = windows();
    for (const auto& [handle, w] : all.items()) {
      if (w.value("class", "") == cls || (cls.empty() && !w.contains("class"))) return std::pair{std::stoull(handle), w};
    }
    return std::nullopt;
  }
  // Before the window exists this is an empty object, so a test can ask it for members while it
  // waits. The handle is 0 in that case.
  json setupWindow() { return windowOf("LinkvaneSetup").value_or(std::pair{0, json::object()}).second; }
  plat::WindowHandle setupHandle() { return windowOf("LinkvaneSetup").value_or(std::pair{0, json()}).first; }
  // The browser window that follows it (its record has no class).
  std::optional<std::pair<plat::WindowHandle, json>> clientWindow() { return windowOf(""); }

  // Adds to the list rather than replacing it; the simulated window takes a request out once it
  // has handled it.
  void request(json r) {
    pc.editState("gui.json", [&](json& g) { g["window_requests"].push_back(std::move(r)); });
  }
  void closeWindow(plat::WindowHandle h) { request({{"close", h}}); }
  // Moves the clock a second at a time, each time the setup window's timer waits, until `seen`.
  bool tickUntil(const std::function<bool()>& seen) {
    // At most 20 rounds, each waiting up to 200 ms of real time and moving the clock by 1 s if the
    // timer is ready.
    for (int i = 0; i < 20; ++i) {
      if (testing::waitUntil(seen, 200ms)) return true;
      // The clock moves only if something waits for exactly the next second. Moved too early,
      // while the window is still busy, it would run past a timer that is yet to be set.
      if (clock->pendingAt(clock->now() + 1s)) clock->advance(1s);
    }
    return false;
  }
  bool tickUntilSetup(const std::function<bool(const json&)>& seen) {
    // The record is read anew on each try, since the window's thread keeps changing it.
    return tickUntil([&] { return seen(setupWindow()); });
  }
  // One tick, once the timer waits for it.
  bool tick() {
    // Fixed before the wait, so the check and the step mean the same second. If no timer is set
    // within 10 s, the clock stays where it is and the caller's ASSERT reports it.
    const auto when = clock->now() + 1s;
    if (!testing::waitUntil([&] { return clock->pendingAt(when); }, 10s)) return false;
    clock->advance(1s);
    return true;
  }

  json screenLine(const json& w, size_t i) { return w["screen"]["lines"][i]; }

  testing::SimWorld pc;
  timing::ScopedManualClock clock;
  TrayOptions options;
  ServerChoice servers;
  PageAddress page{options, servers};
  WindowSlot slot;
  Bridge bridge{page, slot};
  // Stays open until a test sets it, which is how the probe can be made to outlast the install.
  std::promise<void> probeDone;
  // Atomic, like ended, because the task's thread writes it and the test polls it.
  std::atomic<int> probes = 0;
  std::atomic<bool> ended = false;
  std::thread task;
};

TEST_F(WindowTask, ShowsTheInstallThenItsFailureAndHandsItsRectangleToTheClientWindow) {
  // An empty record, as the exporter has, means done; the importer has none at all and is shown as
  // waiting.
  write("components.json", R"({"stamp":"s1","components":{"webview":{"state":"installing","stage":"download"},
                               "exporter":{}}})");
  start();
  // The record is filled by the other thread, so the checks begin once the screen is in it.
  ASSERT_TRUE(testing::waitUntil([&] { return setupWindow().contains("screen"); }, 10s)) << windows().dump();
  json w = setupWindow();
  EXPECT_EQ(w["title"], "Linkvane");
  EXPECT_EQ(w["width"], 1060);
  EXPECT_EQ(w["height"], 720);
  EXPECT_EQ(w["min"], json::array({1060, 720}));
  // (1920 - 1060) / 2 = 430 and (1080 - 720) / 2 = 180; adding the size gives the right and lower
  // edges 1490 and 900.
  EXPECT_EQ(w["rect"], json::array({430, 180, 1490, 900})) << "centred on the 1920 x 1080 screen";
  EXPECT_EQ(w["dark"], false);
  EXPECT_EQ(w["caption"], "#E7EAF9");
  EXPECT_EQ(w["icon"], true);
  EXPECT_EQ(w["show"], 1);
  EXPECT_EQ(w["screen"]["title"], "Setting up Linkvane");
  // The kinds seen in these tests are 0 for waiting, 1 for in progress, 2 for done and 4 for
  // failed.
  EXPECT_EQ(screenLine(w, 0), json({{"name", "Program window"}, {"status", "Downloading…"}, {"kind", 1}}));
  EXPECT_EQ(screenLine(w, 1), json({{"name", "Device sharing"}, {"status", "Done"}, {"kind", 2}}));
  EXPECT_EQ(screenLine(w, 2), json({{"name", "Device receiving"}, {"status", "Waiting"}, {"kind", 0}}));
  // The browser is offered only when the window cannot be expected soon: after a failure, or with
  // the agent stopped.
  EXPECT_EQ(w["button"]["shown"], false);
  EXPECT_EQ(slot.get(), setupHandle()) << "the slot holds the setup window, so a click brings it forward";

  // Each tick reads the file again: the install failed.
  write("components.json", R"({"components":{"webview":{"state":"failed","error":"PACKAGE_DOWNLOAD: timeout"}}})");
  ASSERT_TRUE(tickUntilSetup([](const json& s) { return s["screen"]["lines"][0]["kind"] == 4; })) << setupWindow().dump();
  w = setupWindow();
  EXPECT_EQ(screenLine(w, 0)["status"], "Did not work");
  EXPECT_EQ(w["screen"]["sub"], "The program window cannot open yet. You can use the browser.");
  EXPECT_EQ(w["screen"]["notes"][0],
            "Program window: could not download the setup files. Check the internet connection. "
            "The next try comes after a restart of the computer.");
  EXPECT_EQ(w["button"], json({{"text", "Open in the browser"}, {"shown", true}}));

  // The user moved the window; then the runtime is there, but the server probe has not ended.
  request({{"window", setupHandle()}, {"rect", {100, 50, 1160, 770}}});
  // The runtime is put in place before the file reports it, so the line never says done without
  // it.
  runtimeInstalled();
  write("components.json", R"({"components":{"webview":{}}})");
  ASSERT_TRUE(tickUntilSetup([](const json& s) { return s["screen"]["lines"][0]["kind"] == 2; }));
  // The probe has started but its future is still open, and that is the state the next two ticks
  // test.
  ASSERT_TRUE(testing::waitUntil([&] { return probes == 1; }, 10s));
  // Two full ticks give the setup window two chances to close too early.
  ASSERT_TRUE(tick());
  ASSERT_TRUE(tick());
  EXPECT_FALSE(setupWindow()["closed"]) << "the setup window waits for the server probe";
  EXPECT_FALSE(clientWindow());

  probeDone.set_value();
  // Waits for both facts, because the new window may be on record before the old one is marked
  // closed.
  ASSERT_TRUE(tickUntil([&] { return clientWindow() && setupWindow()["closed"] == true; }))
      << windows().dump();
  const auto [handle, record] = *clientWindow();
  const plat::WindowHandle client = handle;  // clang 14 lets no lambda capture a structured binding
  EXPECT_EQ(record["rect"], json::array({100, 50, 1160, 770})) << "the client window takes the setup window's place";
  // The old window names its successor, so this was a handover and not just a close and an open.
  EXPECT_EQ(setupWindow()["handed_to"], client);
  EXPECT_EQ(probes, 1);
  // The slot changes hands on the task's thread and may lag behind the window records.
  ASSERT_TRUE(testing::waitUntil([&] { return slot.get() == client; }, 10s));
  // Exactly one entry: the page is loaded once, with the machine id from machine.json.
  EXPECT_EQ(record["navigations"], json::array({"https://paired.example/client?m=m-1&v=0.6.49"}));
}

TEST_F(WindowTask, AMaximisedSetupWindowLeavesTheClientWindowMaximised) {
  // Written before the start, so the window finds the dark theme when it is created.
  ASSERT_FALSE(plat::host().registry->set(plat::Hive::CurrentUser,
                                          "Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                                          "AppsUseLightTheme", plat::RegValue::ofDword(0)));
  write("components.json", R"({"components":{"webview":{"state":"installing"}}})");
  start();
  ASSERT_TRUE(testing::waitUntil([&] { return setupWindow().contains("screen"); }, 10s));
  EXPECT_EQ(setupWindow()["dark"], true) << "the app theme of Windows is dark";
  EXPECT_EQ(setupWindow()["caption"], "#1D222C");
  request({{"window", setupHandle()}, {"maximize", true}});
  // The request is handled on the window's thread. Without this wait the handover could begin
  // before the window is maximised.
  ASSERT_TRUE(testing::waitUntil([&] { return setupWindow()["maximized"] == true; }, 10s));
  runtimeInstalled();
  probeDone.set_value();
  // No component is listed any more; with the runtime there, that does not hold up the client
  // window.
  write("components.json", R"({"components":{}})");
  ASSERT_TRUE(tickUntil([&] { return clientWindow().has_value(); }));
  // The window's record appears first and its maximised state a little later.
  ASSERT_TRUE(testing::waitUntil([&] { return clientWindow()->second.contains("maximized"); }, 10s));
  const json record = clientWindow()->second;
  EXPECT_EQ(record["maximized"], true);
  EXPECT_EQ(record["show"], 3);
  // The maximised state is handed over in place of a rectangle, not along with one.
  EXPECT_FALSE(record.contains("rect"));
}

// What the user did last to the setup window decides what the client window takes over: a
// window minimised after it was maximised, or moved after it, is no longer maximised.
struct LastWindowState : WindowTask, ::testing::WithParamInterface<std::tuple<const char*, std::vector<json>, json>> {};

TEST_P(LastWindowState, DecidesWhatTheClientWindowTakes) {
  const auto& [label, actions, handed] = GetParam();
  write("components.json", R"({"components":{"webview":{"state":"installing"}}})");
  start();
  ASSERT_TRUE(testing::waitUntil([&] { return setupWindow().contains("screen"); }, 10s));
  // A copy of each action, because the parameters are const and the window's handle, added here,
  // is known only once the task runs.
  for (json action : actions) {
    action["window"] = setupHandle();
    request(action);
    // The next action is sent only after this one was taken, so the last in the list is really the
    // last thing done to the window.
    ASSERT_TRUE(testing::waitUntil([&] { return pc.state("gui.json").value("window_requests", json::array()).empty(); },
                                   10s));
  }
  runtimeInstalled();
  probeDone.set_value();
  write("components.json", R"({"components":{}})");
  ASSERT_TRUE(tickUntil([&] { return clientWindow() && setupWindow()["closed"] == true; })) << windows().dump();
  // Gathers only the members that are present, so a member too many fails the comparison just like
  // a missing one.
  json took = json::object();
  for (const char* key : {"maximized", "show", "rect"}) {
    if (clientWindow()->second.contains(key)) took[key] = clientWindow()->second[key];
  }
  EXPECT_EQ(took, handed) << label;
}

// Minimising last hands over nothing at all, maximising last hands over the maximised state, and
// moving last hands over only the new rectangle, here again 1060 x 720.
INSTANTIATE_TEST_SUITE_P(
    Actions, LastWindowState,
    ::testing::Values(
        std::tuple{"maximised, then minimised", std::vector<json>{{{"maximize", true}}, {{"minimize", true}}},
                   json::object()},
        std::tuple{"minimised, then maximised", std::vector<json>{{{"minimize", true}}, {{"maximize", true}}},
                   json({{"maximized", true}, {"show", 3}})},
        std::tuple{"maximised, then moved", std::vector<json>{{{"maximize", true}}, {{"rect", {10, 20, 1070, 740}}}},
                   json({{"rect", {10, 20, 1070, 740}}})}));

TEST_F(WindowTask, ClosingTheSetupWindowEndsTheTaskWithoutAClientWindow) {
  // The agent stopped: every line not done waits, and the browser button is offered; the user
  // reads Russian.
  pc.editState("services.json", [](json& s) { s["DORVAgent"]["state"] = 1; });
  // The first language in the list decides, though English is there as well.
  pc.editState("sysinfo.json", [](json& s) { s["ui_langs"] = {"ru-RU", "en-US"}; });
  // The webview is on record as installing, yet its line must show waiting, as nobody works on it
  // while the agent is stopped. The importer's empty record still counts as done.
  write("components.json", R"({"components":{"webview":{"state":"installing"},"importer":{}}})");
  start();
  ASSERT_TRUE(testing::waitUntil([&] { return setupWindow().contains("screen"); }, 10s));
  const json w = setupWindow();
  EXPECT_EQ(w["screen"]["sub"], "Linkvane на этом компьютере не запущен.");
  EXPECT_EQ(screenLine(w, 0), json({{"name", "Окно программы"}, {"status", "Ожидает"}, {"kind", 0}}));
  EXPECT_EQ(screenLine(w, 2), json({{"name", "Приём устройств"}, {"status", "Готово"}, {"kind", 2}}));
  EXPECT_EQ(w["button"], json({{"text", "Открыть в браузере"}, {"shown", true}}));

  // The button opens the client page in the browser; the window stays.
  request({{"window", setupHandle()}, {"click", "button"}});
  // The browser is started as a separate program, so its entry in the log can come late.
  EXPECT_TRUE(testing::waitUntil([&] {
    return readFile(pc.root() + "/state/opened.log").valueOr("").find("https://paired.example/client?m=m-1") !=
           std::string::npos;
  }, 10s)) << pc.state("gui.json").dump();
  // Opening the browser is no handover: the setup window stays until the user closes it.
  EXPECT_EQ(setupWindow()["closed"], false);

  closeWindow(setupHandle());
  // The task must have returned before the slot and the absence of a client window are checked;
  // otherwise a window could still follow.
  ASSERT_TRUE(testing::waitUntil([&] { return ended.load(); }, 10s));
  EXPECT_EQ(setupWindow()["closed"], true);
  // A close by the user names no successor, unlike the close at a handover.
  EXPECT_FALSE(setupWindow().contains("handed_to"));
  EXPECT_FALSE(clientWindow()) << "no client window opens";
  EXPECT_EQ(slot.get(), WindowSlot::kNone);
  // The task ended before the page could be shown, so the server was never probed.
  EXPECT_EQ(probes, 0);
}

}  // namespace
}  // namespace dorv::tray
