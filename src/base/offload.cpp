#include "base/offload.h"

#include <boost/asio/thread_pool.hpp>

namespace dorv {

namespace {
constexpr size_t kBlockingThreads = 2;
}  // namespace

asio::any_io_executor blockingExecutor() {
  // Never destroyed: a task may still be offloading while the process ends.
  static auto* pool = new asio::thread_pool(kBlockingThreads);
  return pool->get_executor();
}

}  // namespace dorv
