// The tray's status task on a simulated computer, the clock moved by the test: what the tray
// shows as the agent and its components change, and which toasts come and when.

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "app/tray/local_facts.h"
#include "app/tray/status_task.h"
#include "support/manual_time.h"
#include "support/run_task.h"
#include "support/sim_world.h"

namespace dorv::tray {
namespace {

using namespace std::chrono_literals;

// What the task did to the tray, as the user would see it.
struct Seen {
  // The recording setters and the toast callback write under this lock, and the test takes it to
  // read, because the task and the checks share these fields.
  std::mutex mu;
  std::string tooltip, icon, status, components;
  bool componentsShown = false;
  std::vector<std::string> toasts;
  int windowsOpened = 0;
};

struct RecordingItem : plat::TrayItem {
  // One class stands for both menu lines: `isStatus` picks whether a title lands in `seen.status`
  // or in `seen.components`.
  RecordingItem(Seen& s, bool isStatus) : seen(s), status(isStatus) {}
  void setTitle(std::string_view t) override {
    std::lock_guard lock(seen.mu);
    (status ? seen.status : seen.components) = t;
  }
  void show() override { shown(true); }
  void hide() override { shown(false); }
  void disable() override {}
  void shown(bool on) {
    std::lock_guard lock(seen.mu);
    // Showing or hiding the status line leaves no trace, so componentsShown speaks of the
    // components line alone.
    if (!status) seen.componentsShown = on;
  }
  Seen& seen;
  bool status;
};

struct RecordingTray : plat::Tray {
  explicit RecordingTray(Seen& s) : seen(s) {}
  void setIcon(const plat::TrayIcon& icon) override {
    std::lock_guard lock(seen.mu);
    // Only the icon's name is kept, so the test can compare it with "active" and "inactive".
    seen.icon = icon.name;
  }
  void setTooltip(std::string_view text) override {
    std::lock_guard lock(seen.mu);
    seen.tooltip = text;
  }
  // The test makes its two RecordingItems itself and passes them in StatusTargets, so nothing is
  // recorded through items added here.
  std::shared_ptr<plat::TrayItem> addItem(std::string_view, std::string_view, std::function<void()>) override {
    return nullptr;
  }
  void addSeparator() override {}
  void onLeftClick(std::function<void()>) override {}
  Error run(const std::function<void()>&) override { return {}; }
  void quit() override {}
  Seen& seen;
};

struct StatusFixture : ::testing::Test {
  // std::ofstream creates no directories and reports a failed open only in its state, so without
  // this directory write() would quietly write nothing. The members are built before this body
  // runs, so dataDir() is asked for with the simulated computer already in place.
  StatusFixture() { std::filesystem::create_directories(dataDir()); }
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // test goes on. Opening it this way truncates, so a second write replaces the first.
  void write(const std::string& name, const std::string& text) { std::ofstream(dataFile(name)) << text; }
  void agentRunning() {
    pc.editState("services.json", [](auto& s) {
      s["DORVAgent"] = {{"type", "own"}, {"start", 2}, {"state", 4}, {"binary", "C:\\DORV\\dorv-agent.exe"}};
    });
  }

  // The order of the members matters: `tray` keeps a reference to `seen`, so `seen` has to be
  // built before it and destroyed after it.
  testing::SimWorld pc;
  timing::ScopedManualClock clock;
  Seen seen;
  RecordingTray tray{seen};
};

TEST_F(StatusFixture, ShowsTheAgentAndComponentsAndTellsOfNewRequestsAndTheUsbWarningOnce) {
  // This request is there before the task starts, and the first check expects no toast for it.
  write("request.json", R"({"id":"old","from":"PC-B","device":"Webcam"})");
  write("components.json", R"({"components":{"exporter":{"state":"installing","stage":"warn"}}})");
  testing::runTask([&](auto) -> Task<void> {
    Context life = Context::background().withCancel();
    StatusTargets targets{&tray, std::make_shared<RecordingItem>(seen, true), std::make_shared<RecordingItem>(seen, false),
                          [&] { ++seen.windowsOpened; },
                          [&](Toast t) {
                            std::lock_guard lock(seen.mu);
                            seen.toasts.push_back(t.title);
                          }};
    // The task runs beside the test on the same executor, and nobody awaits its result; cancelling
    // `life` at the end is what tells it to stop.
    asio::co_spawn(co_await asio::this_coro::executor, statusTask(life, std::move(targets)), asio::detached);
    // The tooltip starts out empty, so any text in it shows that the task has written to the tray.
    std::function<bool()> firstCycle = [&] {
      std::lock_guard lock(seen.mu);
      return !seen.tooltip.empty();
    };
    CO_ASSERT_TRUE(co_await testing::eventually(firstCycle));
    {
      // The block ends the lock before the next co_await. Held across a suspension, it would keep
      // the task's own calls into the tray waiting.
      std::lock_guard lock(seen.mu);
      EXPECT_EQ(seen.status, "Агент: не установлен");
      EXPECT_EQ(seen.components, "Компоненты: устанавливаются…");
      EXPECT_TRUE(seen.componentsShown);
      EXPECT_EQ(seen.icon, "inactive");
      EXPECT_EQ(seen.toasts, std::vector<std::string>{"Linkvane устанавливает драйвер USB"})
          << "the request from before the start is not told again";
    }

    // The agent runs, the install ends, a new request comes: one cycle later.
    agentRunning();
    // An exporter without a state leaves nothing to report, so the components line is expected to
    // be hidden again.
    write("components.json", R"({"components":{"exporter":{}}})");
    write("request.json", R"({"id":"new","from":"PC-C","device":"Flash"})");
    CO_ASSERT_TRUE(co_await testing::advanceWhenWaiting(*clock, 5s));
    // The tooltip is already set by now and can't mark this cycle; the icon can, since it was
    // "inactive" until the agent ran.
    std::function<bool()> secondCycle = [&] {
      std::lock_guard lock(seen.mu);
      return seen.icon == "active";
    };
    CO_ASSERT_TRUE(co_await testing::eventually(secondCycle));
    {
      std::lock_guard lock(seen.mu);
      EXPECT_EQ(seen.status, "Агент: работает");
      EXPECT_EQ(seen.tooltip, "Linkvane — агент работает");
      EXPECT_FALSE(seen.componentsShown);
      // The USB warning is still first in the list, so the new request has to be the last toast.
      EXPECT_EQ(seen.toasts.back(), "«PC-C» просит устройство");
    }

    // A failure opens the window once; the warning comes again only on a new transition.
    write("components.json", R"({"components":{"exporter":{"state":"failed"}}})");
    // Three cycles see the same failed state, so a window opened on each cycle would count 3 below
    // instead of 1.
    for (int cycle = 0; cycle < 3; ++cycle) {
      CO_ASSERT_TRUE(co_await testing::advanceWhenWaiting(*clock, 5s));
      co_await testing::realPause(20ms);
    }
    std::function<bool()> failedShown = [&] {
      std::lock_guard lock(seen.mu);
      return seen.icon == "inactive";
    };
    CO_ASSERT_TRUE(co_await testing::eventually(failedShown));
    {
      std::lock_guard lock(seen.mu);
      EXPECT_EQ(seen.windowsOpened, 1);
      // One toast is the USB warning and one the request "new". That request stays in its file
      // through all three cycles without being told again, and the failure itself adds no toast.
      EXPECT_EQ(seen.toasts.size(), 2u);
      EXPECT_EQ(seen.components, "Компоненты: ошибка — открыть");
    }
    life.cancel();
  });
}

}  // namespace
}  // namespace dorv::tray
