#include "base/blocking_lane.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "support/blocking_gate.h"
#include "support/log_capture.h"
#include "support/wait_until.h"

namespace dorv {
namespace {

using namespace std::chrono_literals;
using testing::Gate;

constexpr std::string_view kFull = "blocking lane full, work waits for a thread";

// Real-time polling for the lane's threads, which no clock of the agent drives.
bool within(std::chrono::milliseconds limit, const std::function<bool()>& done) {
  return testing::waitUntil(done, limit, 1ms);
}

// What became of the work given to a lane.
struct Tally {
  std::atomic<int> ran{0};
  std::atomic<int> finished{0};
  std::atomic<int> dropped{0};

  std::function<void()> run() {
    return [this] { ++ran; };
  }
  std::function<void(bool)> finish() {
    return [this](bool didRun) { ++(didRun ? finished : dropped); };
  }
};

void hold(BlockingLane& lane, Gate& gate, Tally& tally) {
  lane.submit([&gate] { gate.wait(); }, tally.finish());
}

TEST(BlockingLane, GrowsToItsBoundThenQueuesAndSaysSoAtMostOnceAMinute) {
  testing::ScopedLogCapture logs;
  timing::ScopedManualClock clock;
  Tally tally;
  {
    BlockingLane lane("test", {.maxThreads = 2, .idleRetire = 60s});
    // The second filling comes at once and goes unsaid; the third, a minute on, is said.
    const std::vector<std::pair<timing::Duration, size_t>> fillings = {{0s, 1}, {0s, 1}, {60s, 2}};
    int filling = 0;
    for (const auto& [after, told] : fillings) {
      ++filling;
      clock->advance(after);
      Gate gate;
      hold(lane, gate, tally);
      hold(lane, gate, tally);
      ASSERT_TRUE(within(5s, [&] { return gate.waiting() == 2; })) << "a thread for each";
      for (int i = 0; i < 3; ++i) lane.submit(tally.run(), tally.finish());
      EXPECT_EQ(lane.load().threads, 2u);
      EXPECT_EQ(lane.load().queued, 3u);
      const auto said = logs->withMessage(kFull);
      ASSERT_EQ(said.size(), told) << "filling " << filling;
      EXPECT_EQ(std::get<std::string>(*testing::LogCapture::attr(said.back(), "lane")), "test");
      EXPECT_EQ(std::get<uint64_t>(*testing::LogCapture::attr(said.back(), "threads")), 2u);
      gate.open();
      ASSERT_TRUE(within(5s, [&] { return tally.finished == 5 * filling; }));
      ASSERT_TRUE(within(5s, [&] { return lane.load().busy == 0; }));
    }
  }
  EXPECT_EQ(tally.ran, 9);
  EXPECT_EQ(tally.dropped, 0);
}

TEST(BlockingLane, WorkWhoseContextEndsBeforeAThreadTakesItNeverRuns) {
  Tally held, tally;
  Gate gate;
  {
    BlockingLane lane("test", {.maxThreads = 1, .idleRetire = 60s});
    hold(lane, gate, held);
    ASSERT_TRUE(within(5s, [&] { return gate.waiting() == 1; }));

    Context given = Context::background().withCancel();
    lane.submit(tally.run(), tally.finish(), given);
    EXPECT_EQ(lane.load().queued, 1u);
    given.cancel();
    EXPECT_EQ(tally.dropped, 1) << "the caller hears at once, while the lane is still full";
    EXPECT_EQ(lane.load().queued, 0u);

    Context ended = Context::background().withCancel();
    ended.cancel();
    lane.submit(tally.run(), tally.finish(), ended);
    EXPECT_EQ(tally.dropped, 2);

    Context live = Context::background().withCancel();
    lane.submit(tally.run(), tally.finish(), live);
    gate.open();
    ASSERT_TRUE(within(5s, [&] { return tally.finished == 1; }));
    live.cancel();  // after it ran: nothing more happens
  }
  EXPECT_EQ(tally.ran, 1);
  EXPECT_EQ(tally.dropped, 2);
}

TEST(BlockingLane, IdleThreadsRetireAndTheLaneGrowsAgain) {
  Tally tally;
  BlockingLane lane("test", {.maxThreads = 2, .idleRetire = 1ms});
  lane.submit(tally.run(), tally.finish());
  ASSERT_TRUE(within(5s, [&] { return tally.finished == 1; }));
  EXPECT_TRUE(within(5s, [&] { return lane.load().threads == 0; }));
  lane.submit(tally.run(), tally.finish());
  EXPECT_TRUE(within(5s, [&] { return tally.finished == 2; }));
}

}  // namespace
}  // namespace dorv
