#pragma once

// A stream that fails after two minutes without progress, however long the whole transfer
// takes. Its users race each exchange (or a whole connection) against `idle()` through
// `guard`: one timer per exchange, where a deadline on every read would cost one per TLS record.

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <memory>

#include "base/clock.h"
#include "net/stream.h"

namespace dorv::agent::files {

inline constexpr auto kIdleLimit = std::chrono::seconds(120);

class IdleStream final : public net::Stream {
 public:
  explicit IdleStream(std::shared_ptr<net::Stream> inner) : inner_(std::move(inner)) {}

  Task<Result<size_t>> readSome(std::span<uint8_t> buf) override;
  Task<Error> write(ByteView data) override;
  void close() override { inner_->close(); }
  std::string localAddress() const override { return inner_->localAddress(); }
  std::string remoteAddress() const override { return inner_->remoteAddress(); }

  // Completes once no read or write has started or ended for kIdleLimit, and closes the stream
  // so that an operation that ignores cancellation ends too.
  Task<void> idle();

  // Runs `op` until it ends or the stream stays idle; then the stream is closed and the result
  // is net::kTimeout. T is Error or a Result.
  template <class T>
  Task<T> guard(Task<T> op) {
    using namespace asio::experimental::awaitable_operators;
    auto stalled = idle();
    auto r = co_await (std::move(op) || std::move(stalled));
    if (r.index() == 0) co_return std::move(std::get<0>(r));
    co_return T(net::kTimeout);
  }

 private:
  void progressed() { last_ = timing::now(); }

  std::shared_ptr<net::Stream> inner_;
  timing::TimePoint last_ = timing::now();
};

}  // namespace dorv::agent::files
