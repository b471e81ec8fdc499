#include "base/offload.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>

namespace dorv {

namespace {
constexpr size_t kBlockingThreads = 2;

asio::thread_pool& blockingPool() {
  // Never destroyed: a task may still be offloading while the process ends.
  static auto* pool = new asio::thread_pool(kBlockingThreads);
  return *pool;
}
}  // namespace

Task<void> offloadWork(std::function<void()> work) {
  co_await asio::co_spawn(
      blockingPool().get_executor(),
      [work = std::move(work)]() -> Task<void> {
        work();
        co_return;
      },
      asio::use_awaitable);
}

}  // namespace dorv
