// Fetching a new build again after a failure: four attempts in all, 60 s, 300 s and 900 s apart
// on the agent's clock, and none once the install is called off.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <optional>

#include "agent/update/download_retries.h"
#include "base/clock.h"
#include "support/log_capture.h"
#include "support/manual_time.h"
#include "support/run_task.h"

namespace dorv::agent::update {
namespace {

using namespace std::chrono_literals;
using dorv::testing::runTask;

// Drives the retry loop on a manual clock, so the waits of up to 15 minutes take no real time.
class FetchWithRetriesTest : public ::testing::Test {
 protected:
  // Fetches with attempts that fail `failures` times and then succeed, moving the clock to each
  // wait; `stopAfter` attempts in, the install is called off instead.
  Error fetch(int failures, std::optional<int> stopAfter = std::nullopt) {
    Error result;
    const timing::TimePoint start = clock->now();
    runTask([&](asio::any_io_executor ex) -> Task<void> {
      // The attempt holds this context, `done` and `attemptsAt` by reference. The loop below runs
      // until `done`, which keeps these locals alive while the detached coroutine uses them.
      const Context install = Context::background().withCancel();
      bool done = false;
      FetchAttempt attempt = [&](Context) -> Task<Error> {
        // Recorded relative to the start of this fetch, because the fixture's clock runs on from
        // one table case to the next.
        attemptsAt.push_back(clock->now() - start);
        if (stopAfter && static_cast<int>(attemptsAt.size()) == *stopAfter) install.cancel();
        // The size already counts this attempt: with one failure, attempt 1 fails (1 <= 1) and
        // attempt 2 succeeds (2 > 1). A second fetch in the same test therefore needs `attemptsAt`
        // cleared first.
        if (static_cast<int>(attemptsAt.size()) <= failures) co_return Error::make("HTTP 503");
        co_return Error();
      };
      asio::co_spawn(ex, [&]() -> Task<void> {
        result = co_await fetchWithRetries(install, "0.7.0", attempt);
        done = true;
      }, asio::detached);
      while (!done) {
        std::function<bool()> waiting = [&] { return done || clock->next().has_value(); };
        const bool seen = co_await dorv::testing::eventually(waiting);
        CO_ASSERT_TRUE(seen);
        // The wait may have ended because the fetch did, and then there may be no next timer to
        // read. Jumping exactly to the timer makes the recorded times equal the waits asked for.
        if (!done) clock->advance(*clock->next() - clock->now());
      }
    });
    return result;
  }

  timing::ScopedManualClock clock;
  dorv::testing::ScopedLogCapture logs;
  std::vector<timing::Duration> attemptsAt;
};

TEST_F(FetchWithRetriesTest, TriesAgainAfterOneFiveAndFifteenMinutes) {
  struct Case {
    int failures;
    std::vector<timing::Duration> attemptsAt;
    std::string error;
  };
  for (const Case& tc : std::vector<Case>{
           {0, {0s}, ""},
           {1, {0s, 60s}, ""},
           {3, {0s, 60s, 360s, 1260s}, ""},
           {4, {0s, 60s, 360s, 1260s}, "HTTP 503"},
       }) {
    attemptsAt.clear();
    EXPECT_EQ(fetch(tc.failures).message(), tc.error) << tc.failures << " failures";
    EXPECT_EQ(attemptsAt, tc.attemptsAt) << tc.failures << " failures";
  }
  const auto retrying = logs->withMessage("update download, retrying");
  // No failure logs nothing, one failure logs one retry, and three log three. Four failures also
  // log three, since the last attempt gives up instead.
  ASSERT_EQ(retrying.size(), 1u + 3u + 3u);
  EXPECT_EQ(dorv::testing::LogCapture::attr(retrying[0], "in"), log::Value(timing::Duration(60s)));
  EXPECT_EQ(dorv::testing::LogCapture::attr(retrying[0], "err"), log::Value(std::string("HTTP 503")));
  EXPECT_EQ(logs->withMessage("update download, giving up until the next offer").size(), 1u);
}

TEST_F(FetchWithRetriesTest, AnInstallCalledOffTriesNoMore) {
  // Attempt 2 cancels the install and then fails as well (2 <= 4), so the result must be the
  // cancellation and not the HTTP 503.
  const Error err = fetch(4, 2);
  EXPECT_TRUE(err.is(kCanceled)) << err.message();
  EXPECT_EQ(attemptsAt, (std::vector<timing::Duration>{0s, 60s}));
  EXPECT_TRUE(logs->withMessage("update download, giving up until the next offer").empty());
}

}  // namespace
}  // namespace dorv::agent::update
