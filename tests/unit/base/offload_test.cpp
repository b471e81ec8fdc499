// The blocking lanes as the agent uses them: calls that hang in one lane hold up no other.

#include "base/offload.h"

#include <gtest/gtest.h>

#include <memory>

#include "base/clock.h"
#include "base/task_group.h"
#include "support/blocking_gate.h"
#include "support/eventually.h"
#include "support/manual_time.h"
#include "support/run_task.h"

namespace dorv {
namespace {

using namespace std::chrono_literals;
using testing::Gate;

// Every 3 s a tool run and a registry read, as the inventory does.
Task<void> inventoryLoop(Context ctx, std::shared_ptr<int> passes) {
  while (!ctx.done()) {
    auto tool = [] { return 0; };
    (void)co_await offload(Lane::Tools, tool);
    auto registry = [] { return 1; };
    (void)co_await offload(registry);
    ++*passes;
    (void)co_await sleepFor(ctx, 3s);
  }
}

// A file copied block by block through the disk.
Task<void> copyBlocks(std::shared_ptr<int> blocks) {
  for (int i = 0; i < 16; ++i) {
    auto write = [] { return 4096; };
    (void)co_await offload(Lane::Files, write);
    ++*blocks;
  }
}

TEST(BlockingLanes, TwoHungEjectsHoldUpNeitherTheInventoryNorACopy) {
  timing::ScopedManualClock clock;
  auto hung = std::make_shared<Gate>();
  testing::runTask([&](auto ex) -> Task<void> {
    TaskGroup tasks(ex, "test");
    for (int i = 0; i < 2; ++i) {
      auto eject = [hung] { hung->wait(); };
      tasks.spawn("eject: request", offload(Lane::MayHang, eject));
    }
    std::function<bool()> held = [&] { return hung->waiting() == 2; };
    CO_ASSERT_TRUE(co_await testing::eventually(held));

    Context inventory = Context::background().withCancel();
    auto passes = std::make_shared<int>(0);
    auto blocks = std::make_shared<int>(0);
    tasks.spawn("inventory", inventoryLoop(inventory, passes));
    tasks.spawn("copy", copyBlocks(blocks));
    for (int pass = 1; pass <= 5; ++pass) {
      const bool waiting = co_await testing::advanceWhenWaiting(*clock, 3s);
      if (!waiting) {
        ADD_FAILURE() << "the inventory stalled at pass " << pass;
        break;
      }
    }
    std::function<bool()> copied = [&] { return *blocks == 16; };
    EXPECT_TRUE(co_await testing::eventually(copied)) << "the copy stalled at block " << *blocks;
    EXPECT_GE(*passes, 5);
    EXPECT_EQ(hung->waiting(), 2u) << "the ejects still hang";
    inventory.cancel();
    hung->open();
    co_await tasks.join();
  });
}

}  // namespace
}  // namespace dorv
