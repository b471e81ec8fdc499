// Eject requests that Windows never answers hold their threads for good; the inventory's tool
// runs and a copy's disk work go on beside them, and each request is still answered at its
// limit.

#include <fstream>

#include "agent/tools/usbipd.h"
#include "agent/volumes/eject_request.h"
#include "base/offload.h"
#include "platform/host.h"
#include "volumes_fixture.h"

namespace dorv::agent::volumes {
namespace {

using dorv::testing::advanceWhenWaiting;
using dorv::testing::eventually;
using namespace std::chrono_literals;

// The inventory's loop: a pass every 3 s, each a real usbipd state run and device-tree read.
Task<void> inventoryLoop(Context ctx, std::shared_ptr<int> passes) {
  // Ends only through its context: the test cancels it before joining the task group, which would
  // otherwise wait for this loop.
  while (!ctx.done()) {
    auto devices = co_await tools::inventory(ctx);
    if (!devices && !ctx.done()) ADD_FAILURE() << devices.error().message();
    // Counted even when the inventory failed, so the test's wait on the count sees a stall only
    // when the call does not come back; a failure is reported just above.
    ++*passes;
    (void)co_await sleepFor(ctx, 3s);
  }
}

// A copy's disk work: a file written block by block.
Task<void> copyBlocks(std::string path, std::shared_ptr<int> blocks) {
  // The temporary stream opens with trunc and closes at once, leaving an empty file for the
  // appends.
  auto create = [path] { std::ofstream(path, std::ios::binary | std::ios::trunc); };
  co_await offload(Lane::Files, create);
  for (int i = 0; i < 16; ++i) {
    // Each block is a job of its own that opens, appends and closes, so a lane without a free
    // thread would show as a block count that stops rising.
    auto write = [path] {
      std::ofstream out(path, std::ios::binary | std::ios::app);
      out << std::string(64 * 1024, 'b');
    };
    co_await offload(Lane::Files, write);
    ++*blocks;
  }
}

class HungEject : public VolumesWorld {
 protected:
  // Reads the simulator's state afresh at each call; 0 while the key is absent.
  int64_t hung() { return pc.state("devtree.json")["nodes"][kStick]["eject"].value("hung", 0); }
};

TEST_F(HungEject, TwoRequestsThatNeverReturnHoldUpNeitherTheInventoryNorACopy) {
  plugStick();
  editNode(kStick, [](json& n) { n["eject"]["hang"] = true; });
  auto node = plat::currentHost()->deviceTree->locate(kStick);
  ASSERT_TRUE(node) << node.error().message();
  const std::string copied = pc.root() + "/copied.bin";
  withStorage([&](asio::any_io_executor ex, StorageRelease&) -> Task<void> {
    TaskGroup tasks(ex, "test");
    auto first = start(ex, requestEject(tasks, Context::background(), *node));
    auto second = start(ex, requestEject(tasks, Context::background(), *node));
    // Both requests must be inside the call that hangs before the other work starts, or that work
    // could finish before any thread is held.
    std::function<bool()> held = [&] { return hung() == 2; };
    CO_ASSERT_TRUE(co_await eventually(held));

    Context inventory = Context::background().withCancel();
    auto passes = std::make_shared<int>(0);
    auto blocks = std::make_shared<int>(0);
    tasks.spawn("inventory", inventoryLoop(inventory, passes));
    tasks.spawn("copy", copyBlocks(copied, blocks));
    // Five rounds of 3 s move the clock 15 s in all, which is also the limit of the two requests,
    // so no further advance is needed for their answers.
    for (int pass = 1; pass <= 5; ++pass) {
      std::function<bool()> passed = [&] { return *passes == pass; };
      const bool went = co_await eventually(passed) && co_await advanceWhenWaiting(*clock, 3s);
      if (!went) {
        ADD_FAILURE() << "the inventory stalled at pass " << pass;
        break;
      }
    }
    std::function<bool()> copiedAll = [&] { return *blocks == 16; };
    EXPECT_TRUE(co_await eventually(copiedAll)) << "the copy stalled at block " << *blocks;
    EXPECT_GE(*passes, 5);
    std::function<bool()> answered = [&] { return first.ready() && second.ready(); };
    EXPECT_TRUE(co_await eventually(answered)) << "each request is answered at its 15 s";
    // The answers came from the limit and not from the calls returning.
    EXPECT_EQ(hung(), 2) << "while both still hang";
    for (auto* asked : {&first, &second}) {
      if (asked->ready()) {
        EXPECT_EQ((*asked)->answer, EjectAnswer::NoAnswer);
      }
    }

    // The loop is cancelled and the hang lifted before the join, which waits for both. The checks
    // since the tasks were spawned do not return early, so this cleanup is reached even after a
    // failure.
    inventory.cancel();
    editNode(kStick, [](json& n) { n["eject"]["hang"] = false; });
    co_await tasks.join();
  });
  EXPECT_EQ(std::filesystem::file_size(copied), 16u * 64 * 1024);
}

}  // namespace
}  // namespace dorv::agent::volumes
