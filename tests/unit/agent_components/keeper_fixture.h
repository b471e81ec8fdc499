#pragma once

// A keeper over a fake catalogue and fake Windows facts, on the manual clock, with its file in
// a fresh folder.

#include <gtest/gtest.h>

#include <unistd.h>

#include <deque>
#include <filesystem>
#include <mutex>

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

// One component's steps and what they were asked to do. Steps run on the offload pool.
struct FakeSteps {
  std::mutex mu;
  Error checkErr;                  // what check answers
  std::deque<Error> installs;      // results of the next installs; none left: success
  bool installFixes = true;        // a successful install makes check pass
  std::string foreign, damaged;
  int installed = 0, stopped = 0, started = 0;
  bool lastForce = false;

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
           ("dorv-keeper-" + std::to_string(::getpid()) + "-" + randomHex(4));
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
    c.install = [steps](const Context&, const std::string&, bool force) {
      std::lock_guard lock(steps->mu);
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
      return Error();
    };
    c.start = [steps](const Context&) {
      std::lock_guard lock(steps->mu);
      steps->started++;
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

  // Waits (real time) until the keeper sleeps `cadence` after a pass, moving the clock past a
  // USB component's warning on the way.
  Task<bool> passEnds(timing::Duration cadence) {
    auto ex = co_await asio::this_coro::executor;
    const auto limit = timing::Clock::now() + 5s;
    while (timing::Clock::now() < limit) {
      if (clock->pendingAt(clock->now() + cadence)) co_return true;
      if (clock->pendingAt(clock->now() + 20s)) clock->advance(20s);
      asio::steady_timer t(ex, 2ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return false;
  }

  // Lets one pass end and the next one start.
  Task<bool> nextPass(timing::Duration cadence = 60s) {
    if (!co_await passEnds(cadence)) co_return false;
    clock->advance(cadence);
    co_return true;
  }

  // Passes a stretch of time pass by pass.
  Task<bool> passFor(timing::Duration span, timing::Duration cadence = 60s) {
    for (auto gone = timing::Duration::zero(); gone < span; gone += cadence) {
      if (!co_await nextPass(cadence)) co_return false;
    }
    co_return co_await passEnds(cadence);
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
