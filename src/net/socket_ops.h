#pragma once

// Shared plumbing of the socket-backed streams (TCP, TLS): Asio results become the Stream
// errors, and a context that ends closes the connection it guards.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>

#include "base/context.h"
#include "net/stream.h"

namespace dorv::net {

Error streamError(const boost::system::error_code& ec, bool closed);

template <class S>
Task<Result<size_t>> readSomeFrom(S& s, std::span<uint8_t> buf, const bool& closed) {
  if (closed) co_return kClosed;
  auto [ec, n] = co_await s.async_read_some(asio::buffer(buf.data(), buf.size()),
                                            asio::as_tuple(asio::use_awaitable));
  if (n > 0) co_return n;
  if (ec) co_return streamError(ec, closed);
  co_return n;
}

template <class S>
Task<Error> writeAllTo(S& s, ByteView data, const bool& closed) {
  if (closed) co_return kClosed;
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(data.data(), data.size()),
                                            asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec) co_return streamError(ec, closed);
  co_return Error();
}

// Closes `stream` on its executor when `ctx` ends, unless the subscription was dropped first
// or the stream is gone.
template <class S>
Context::Subscription closeWhenDone(const Context& ctx, asio::any_io_executor ex,
                                    std::weak_ptr<S> stream) {
  return ctx.onDone([ex, stream] {
    asio::post(ex, [stream] {
      if (auto s = stream.lock()) s->close();
    });
  });
}

}  // namespace dorv::net
