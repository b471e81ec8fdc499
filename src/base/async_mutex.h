#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <utility>

#include "base/async.h"

namespace dorv {

// A mutex for coroutines: a task waiting for it is suspended instead of blocking its thread,
// so, unlike std::mutex, it may be held across co_await. Waiters are served in order.
// `Channel` decides whether it may be used from several threads; see the two names below.
template <class Channel>
class BasicAsyncMutex {
 public:
  explicit BasicAsyncMutex(asio::any_io_executor executor) : slot_(std::move(executor), 1) {}

  // Holds the mutex until destroyed or moved from.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }

    bool owns() const { return owner_ != nullptr; }

   private:
    friend class BasicAsyncMutex;
    explicit Guard(BasicAsyncMutex* owner) : owner_(owner) {}
    void release() {
      if (owner_) std::exchange(owner_, nullptr)->slot_.try_receive([](auto...) {});
    }
    BasicAsyncMutex* owner_ = nullptr;
  };

  // Waits for the mutex. A guard that does not own it comes back only when the wait was
  // cancelled (the awaiting operation is being torn down) or the mutex was closed.
  Task<Guard> lock() {
    // The one-slot channel is the token: whoever puts a value in holds the mutex, and taking
    // the value out hands it to the next waiting sender. The slot is empty only when nobody
    // holds or waits, so taking it at once keeps the order and spares a free mutex a suspension
    // (a hot path: one lock per frame written).
    if (slot_.try_send(boost::system::error_code())) co_return Guard(this);
    auto [ec] = co_await slot_.async_send(boost::system::error_code(),
                                          asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Guard();
    co_return Guard(this);
  }

  // The mutex when nobody holds it now, without waiting; else a guard that does not own it.
  Guard tryLock() { return slot_.try_send(boost::system::error_code()) ? Guard(this) : Guard(); }

  // Fails every waiter and every later lock(): for an object that is shutting down.
  void close() {
    slot_.cancel();
    slot_.close();
  }

 private:
  Channel slot_;
};

// Usable from any thread.
using AsyncMutex =
    BasicAsyncMutex<asio::experimental::concurrent_channel<void(boost::system::error_code)>>;
// For an object whose coroutines all run on one thread: no lock inside.
using LocalAsyncMutex =
    BasicAsyncMutex<asio::experimental::channel<void(boost::system::error_code)>>;

}  // namespace dorv
