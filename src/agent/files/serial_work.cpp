#include "agent/files/serial_work.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

#include <exception>
#include <utility>

#include "base/offload.h"

namespace dorv::agent::files {

namespace {

// Whatever a piece throws ends as its error: a throw out of `drain` would leave the queue
// marked as draining, and every piece after it waiting for ever.
Error outcomeOf(const std::function<Error()>& work) {
  try {
    return work();
  } catch (const std::exception& e) {
    return Error::make(e.what());
  } catch (...) {
    return Error::make("unknown exception");
  }
}

}  // namespace

// Not a coroutine: g++ 12 can destroy a coroutine's by-value parameter after it was moved from.
Task<Error> SerialWork::run(std::function<Error()> work) {
  auto initiate = [this, work = std::move(work)](auto handler) mutable {
    auto resume = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    auto held = std::make_shared<decltype(handler)>(std::move(handler));
    auto done = [resume, held](Error err) {
      asio::post(resume, [held, err] { std::move(*held)(err); });
    };
    bool start = false;
    {
      std::lock_guard lock(mu_);
      queue_.push_back(Piece{std::move(work), std::move(done)});
      start = !std::exchange(draining_, true);
    }
    if (start) asio::co_spawn(resume, offload(Lane::Files, [this] { drain(); }), asio::detached);
  };
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Error)>(std::move(initiate), asio::use_awaitable);
}

void SerialWork::drain() {
  for (bool more = true; more;) {
    Piece piece;
    {
      std::lock_guard lock(mu_);
      piece = std::move(queue_.front());
      queue_.pop_front();
    }
    const Error err = outcomeOf(piece.work);
    {
      std::lock_guard lock(mu_);
      more = !queue_.empty();
      if (!more) draining_ = false;
    }
    // Last: once the final caller is back it may drop this object.
    piece.done(err);
  }
}

}  // namespace dorv::agent::files
