#include "base/async.h"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>

#include <memory>
#include <mutex>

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
  // A deadline, so the wait follows the clock tests drive.
  Context until = ctx.withTimeout(nominal);
  co_await waitDone(std::move(until));
  co_return ctx.err();
}

}  // namespace dorv
