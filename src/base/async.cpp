#include "base/async.h"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace dorv {

Task<void> waitDone(Context ctx) {
  using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  auto executor = co_await asio::this_coro::executor;
  // The context may end on any thread; a thread-safe channel with room for one carries that
  // across to this coroutine even when the end comes before the wait starts.
  auto signal = std::make_shared<Signal>(executor, 1);
  auto subscription = ctx.onDone([signal] { signal->try_send(boost::system::error_code()); });
  co_await signal->async_receive(asio::use_awaitable);
}

Task<Error> sleepFor(Context ctx, timing::Duration nominal) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, timing::scaled(nominal));
  co_return co_await withContext(ctx, timer.async_wait(asio::use_awaitable));
}

}  // namespace dorv
