#include "base/async.h"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <memory>
#include <mutex>

#include "base/with_context.h"

namespace dorv {

Task<void> waitDone(Context ctx) {
  using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  // The context may end on any thread; a thread-safe channel with room for one carries that
  // across to this coroutine even when the end comes before the wait starts. The callback
  // reaches the channel only through `link`, cut under its lock when the wait is over: the
  // channel must die with this coroutine, not later on the ending thread, when its executor
  // may be gone. Recursive: the send may resume this coroutine inline on the same thread.
  struct Link {
    std::recursive_mutex mu;
    std::shared_ptr<Signal> signal;
  };
  struct Cut {
    std::shared_ptr<Link> link;
    ~Cut() {
      std::lock_guard lock(link->mu);
      link->signal.reset();
    }
  };
  auto executor = co_await asio::this_coro::executor;
  auto signal = std::make_shared<Signal>(executor, 1);
  auto link = std::make_shared<Link>();
  link->signal = signal;
  Cut cut{link};
  auto subscription = ctx.onDone([link] {
    std::lock_guard lock(link->mu);
    if (auto s = link->signal) s->try_send(boost::system::error_code());
  });
  co_await signal->async_receive(asio::use_awaitable);
}

Task<Error> sleepFor(Context ctx, timing::Duration nominal) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, timing::scaled(nominal));
  co_return co_await withContext(ctx, timer.async_wait(asio::use_awaitable));
}

}  // namespace dorv
