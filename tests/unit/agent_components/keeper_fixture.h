#pragma once

// A keeper over a fake catalogue and fake Windows facts, on the manual clock, with its file in
// a fresh folder.

#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <filesystem>
#include <mutex>
#include <thread>

#include "agent/components/keeper.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/paths.h"
#include "support/background_run.h"
#include "support/eventually.h"
#include "support/manual_time.h"
#include "support/run_task.h"

namespace dorv::agent::testing {

using namespace std::chrono_literals;
using compstate::CompState;
using dorv::testing::eventually;

// What check answers after stop and before start.
inline const Error kStopped = Error::make("USBIPD_SERVICE_NOT_RUNNING");

// One component's steps and what they were asked to do. Steps run on the offload pool.
struct FakeSteps {
  std::mutex mu;
  Error checkErr;                  // what check answers
  std::deque<Error> installs;      // results of the next installs; none left: success
  bool installFixes = true;        // a successful install makes check pass
  std::string foreign, damaged;
  int installed = 0, stopped = 0, started = 0;
  bool lastForce = false;
  // While set, an install runs until it is opened (a long installer); `installing` tells it began.
  std::shared_ptr<std::promise<void>> gate;
  bool installing = false;
  bool installerCanceled = false;  // an install's context ended while it ran

  int count(int FakeSteps::*field) {
    std::lock_guard lock(mu);
    return this->*field;
  }
  void setInstallFixes(bool fixes) {
    std::lock_guard lock(mu);
    installFixes = fixes;
  }
};

struct FakeSignals final : HostSignals {
  std::mutex mu;
  std::string stamp;
  bool restart = false, installer = false;
  int64_t boot = 0;

  std::string installationStamp() override {
    std::lock_guard lock(mu);
    return stamp;
  }
  bool restartPending() override {
    std::lock_guard lock(mu);
    return restart;
  }
  bool installerBusy() override {
    std::lock_guard lock(mu);
    return installer;
  }
  int64_t bootTime() override {
    std::lock_guard lock(mu);
    return boot;
  }
};

class KeeperFixture : public ::testing::Test {
 protected:
  KeeperFixture() {
    dir_ = std::filesystem::temp_directory_path() /
           ("dorv-keeper-" + randomHex(6));
    std::filesystem::create_directories(dir_ / "drivers");
  }
  ~KeeperFixture() override { std::filesystem::remove_all(dir_); }

  std::string file() const { return (dir_ / "components.json").string(); }

  // A component whose package already lies pinned in the data folder, so no download is due.
  Component component(const std::string& name, bool usb, const std::shared_ptr<FakeSteps>& steps) {
    Component c{.name = name, .pkg = name + ".msi", .usb = usb};
    const std::string bytes = "package of " + name;
    EXPECT_FALSE(writeAtomic((dir_ / "drivers" / c.pkg).string(), bytes));
    c.sha256 = sha256Hex(asBytes(bytes));
    c.check = [steps](const Context&) {
      std::lock_guard lock(steps->mu);
      return steps->checkErr;
    };
    c.install = [steps](const Context& ctx, const std::string&, bool force) {
      // Like a real runner, nothing starts under an ended context.
      if (ctx.done()) return Error::make("msiexec: canceled");
      std::shared_future<void> gate;
      {
        std::lock_guard lock(steps->mu);
        if (steps->gate) gate = steps->gate->get_future().share();
        steps->installing = true;
      }
      if (gate.valid()) gate.wait_for(std::chrono::seconds(10));
      std::lock_guard lock(steps->mu);
      if (ctx.done()) steps->installerCanceled = true;
      steps->installed++;
      steps->lastForce = force;
      Error result;
      if (!steps->installs.empty()) {
        result = steps->installs.front();
        steps->installs.pop_front();
      }
      if (!result && steps->installFixes) steps->checkErr = Error();
      return result;
    };
    c.foreign = [steps] {
      std::lock_guard lock(steps->mu);
      return steps->foreign;
    };
    c.damaged = [steps] {
      std::lock_guard lock(steps->mu);
      return steps->damaged;
    };
    c.stop = [steps](const Context&) {
      std::lock_guard lock(steps->mu);
      steps->stopped++;
      steps->checkErr = kStopped;
      return Error();
    };
    c.start = [steps](const Context&) {
      std::lock_guard lock(steps->mu);
      steps->started++;
      if (steps->checkErr.is(kStopped)) steps->checkErr = Error();
      return Error();
    };
    return c;
  }

  std::shared_ptr<Keeper> keeper(asio::any_io_executor ex, Catalogue catalogue) {
    return std::make_shared<Keeper>(ex, std::move(catalogue), signals, file());
  }

  // Starts the keeper's loop; it stops with `run`.
  static void keep(dorv::testing::BackgroundRun& run, asio::any_io_executor ex, std::shared_ptr<Keeper> k) {
    run.start(ex, [k](Context ctx) -> Task<Error> {
      const std::string server = "http://127.0.0.1:9";
      co_await k->KeepComponents(ctx, server);
      co_return Error();
    });
  }

  // Moves the clock from a thread of its own, so the keeper wakes through its executor and not
  // inside the test's coroutine.
  void advance(timing::Duration by) {
    std::thread mover([this, by] { clock->advance(by); });
    mover.join();
  }

  // Waits (real time) until the keeper sleeps `cadence` after a pass, moving the clock past a
  // USB component's warning on the way.
  Task<bool> passEnds(timing::Duration cadence) {
    auto ex = co_await asio::this_coro::executor;
    const auto limit = timing::Clock::now() + 5s;
    bool sleeping = false;
    while (!sleeping && timing::Clock::now() < limit) {
      sleeping = clock->pendingAt(clock->now() + cadence);
      if (!sleeping && clock->pendingAt(clock->now() + 20s)) advance(20s);
      asio::steady_timer t(ex, 2ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return sleeping;
  }

  // Lets one pass end and the next one start. (No co_await inside a condition in these
  // helpers: g++ 12 miscompiles that in member coroutines.)
  Task<bool> nextPass(timing::Duration cadence) {
    const bool ended = co_await passEnds(cadence);
    if (ended) advance(cadence);
    co_return ended;
  }

  // Passes a stretch of time pass by pass, at the one-minute cadence.
  Task<bool> passFor(timing::Duration span) {
    bool going = true;
    for (auto gone = timing::Duration::zero(); going && gone < span; gone += 60s) {
      going = co_await nextPass(60s);
    }
    if (going) going = co_await passEnds(60s);
    co_return going;
  }

  int64_t unixNow() const {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  timing::ScopedManualClock clock;
  std::shared_ptr<FakeSignals> signals = std::make_shared<FakeSignals>();
  std::filesystem::path dir_;
};

}  // namespace dorv::agent::testing
