#include "base/offload.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

#include <array>

#include "base/blocking_lane.h"

namespace dorv {

namespace {

using std::chrono::seconds;

// Room enough that the work of one class never waits for its own kind in normal use; a lane
// at its bound is a sign of calls that hang, and the log says so.
constexpr std::array<size_t, 4> kLaneThreads = {
    8,   // Platform
    8,   // Tools
    8,   // Files
    16,  // MayHang: each device being ejected or flushed may hold one for good
};
constexpr auto kIdleRetire = seconds(60);

BlockingLane& laneOf(Lane lane) {
  // Never destroyed: a task may still be offloading while the process ends.
  static const std::array<BlockingLane*, 4> lanes = {
      new BlockingLane("platform", {kLaneThreads[0], kIdleRetire}),
      new BlockingLane("tools", {kLaneThreads[1], kIdleRetire}),
      new BlockingLane("files", {kLaneThreads[2], kIdleRetire}),
      new BlockingLane("may-hang", {kLaneThreads[3], kIdleRetire}),
  };
  return *lanes[static_cast<size_t>(lane)];
}

}  // namespace

size_t laneLimit(Lane lane) { return kLaneThreads[static_cast<size_t>(lane)]; }

namespace detail {

Task<bool> runOnLane(Lane lane, std::function<void()> job, std::optional<Context> wanted) {
  auto initiate = [lane, &job, &wanted](auto handler) {
    // The caller's executor is kept busy meanwhile, so its io_context does not run out of work.
    auto resume = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    auto held = std::make_shared<decltype(handler)>(std::move(handler));
    auto finish = [resume, held](bool ran) {
      asio::post(resume, [held, ran] { std::move(*held)(ran); });
    };
    laneOf(lane).submit(job, std::move(finish), wanted);
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(initiate, asio::use_awaitable);
}

}  // namespace detail

}  // namespace dorv
