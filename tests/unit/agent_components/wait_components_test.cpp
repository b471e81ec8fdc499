/*
 * Runs WaitComponents against a real components file in a temporary folder, on a clock that the
 * test moves by hand. The wait() helper starts the waiter as a separate coroutine and steps time
 * at each of its sleeps, and a test can rewrite the file between steps to act as the process that
 * installs components. Texts reported on the way collect in progress, and the final Error is the
 * helper's result.
 */
#include "agent/components/wait_components.h"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include <filesystem>

#include "base/crypto.h"
#include "base/files.h"
#include "support/manual_time.h"
#include "support/run_task.h"

namespace dorv::agent {
namespace {

using namespace std::chrono_literals;
using dorv::testing::runTask;

class WaitComponentsTest : public ::testing::Test {
 protected:
  WaitComponentsTest() {
    dir_ = std::filesystem::temp_directory_path() / ("dorv-wait-" + randomHex(4));
    std::filesystem::create_directories(dir_);
  }
  ~WaitComponentsTest() override { std::filesystem::remove_all(dir_); }

  std::string file() const { return (dir_ / "components.json").string(); }
  void write(const std::string& text) { ASSERT_FALSE(writeAtomic(file(), text)); }

  // Waits with a 60 s limit for the stamp "s1", moving the clock 2 s whenever the waiter
  // sleeps and calling `between` then.
  Error wait(std::function<void(int polls)> between = {}) {
    Error result;
    runTask([&](asio::any_io_executor ex) -> Task<void> {
      bool done = false;
      // The waiter runs beside the loop below because it sleeps on the manual clock: awaiting it
      // here directly would leave nothing to move time. It writes to locals of the enclosing
      // frames, so the loop stays until done is set.
      asio::co_spawn(ex, [&]() -> Task<void> {
        const std::string path = file(), stamp = "s1";
        std::function<void(const std::string&)> heard = [this](const std::string& text) {
          progress.push_back(text);
        };
        const Context background = Context::background();
        result = co_await WaitComponents(background, path, stamp, 60s, heard);
        done = true;
      }, asio::detached);
      for (int polls = 0; !done; ++polls) {
        // Time may move only once the waiter's 2 s timer is set, or the step would pass before
        // there is a timer to fire. The 60 s limit is covered in 30 such steps.
        std::function<bool()> sleeping = [&] { return done || clock->pendingAt(clock->now() + 2s); };
        const bool seen1 = co_await dorv::testing::eventually(sleeping);
        CO_ASSERT_TRUE(seen1);
        if (done) break;
        if (between) between(polls);
        clock->advance(2s);
      }
    });
    return result;
  }

  timing::ScopedManualClock clock;
  std::filesystem::path dir_;
  std::vector<std::string> progress;
};

TEST_F(WaitComponentsTest, ReturnsOnceThePassForThisStampHasNothingPending) {
  // Both "off" and "reboot_required" count as settled, the latter even though it carries an error
  // text.
  write(R"({"stamp": "s1", "checked": "s1", "components": {"a": {}, "b": {"state": "off"},
            "c": {"state": "reboot_required", "error": "REBOOT_REQUIRED"}}})");
  EXPECT_FALSE(wait());
  EXPECT_TRUE(progress.empty());
}

TEST_F(WaitComponentsTest, TellsWhatIsPendingUntilTheKeeperIsDone) {
  write(R"({"stamp": "s1", "checked": "s1", "components": {"exporter": {"state": "installing", "tries": 1},
            "importer": {"state": "broken", "error": "USBIP_MISSING"}}})");
  // The first read reports both names. The rewrite at poll 1 is read after the next step and
  // reports "importer"; the one at poll 3 leaves nothing pending and ends the wait. Reads that
  // find the same names add nothing to progress.
  Error err = wait([this](int polls) {
    if (polls == 1) write(R"({"stamp": "s1", "checked": "s1", "components": {"importer": {"state": "installing"}}})");
    if (polls == 3) write(R"({"stamp": "s1", "checked": "s1", "components": {"importer": {}}})");
  });
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(progress, (std::vector<std::string>{"exporter, importer", "importer"}));
}

TEST_F(WaitComponentsTest, FailsAtOnceWithEveryFailedComponent) {
  write(R"({"stamp": "s1", "checked": "s1", "components": {
            "importer": {"state": "broken", "error": "USBIP_MISSING", "tries": 1},
            "exporter": {"state": "failed", "error": "msiexec: exit status 1603", "tries": 3},
            "webview": {"state": "installing"}}})");
  // A broken component with a tries count is a failure, while the one without it in the test above
  // was still pending. The failures end the wait although webview is still installing.
  Error err = wait();
  EXPECT_EQ(err.message(), "exporter: failed msiexec: exit status 1603; importer: broken USBIP_MISSING");
}

TEST_F(WaitComponentsTest, TimesOutWithWhatWasLastPending) {
  struct Case {
    std::string name, text, want;
  };
  for (const Case& tc : std::vector<Case>{
           {"still installing", R"({"stamp": "s1", "checked": "s1", "components": {"exporter": {"state": "installing"}}})",
            "TIMEOUT: exporter"},
           {"no pass for this stamp", R"({"stamp": "s0", "checked": "s0", "components": {}})", "TIMEOUT: "},
           {"torn file", R"({"stamp": "s1", "checked": "s1", "compo)",
            "TIMEOUT: " + file() + ": components file: not valid JSON"},
       }) {
    write(tc.text);
    EXPECT_EQ(wait().message(), tc.want) << tc.name;
  }
  // The last case left its torn file behind, so it has to go before the missing file can be
  // tested.
  std::filesystem::remove(file());
  EXPECT_EQ(wait().message().rfind("TIMEOUT: ", 0), 0u) << "a missing file is waited for too";
}

}  // namespace
}  // namespace dorv::agent
