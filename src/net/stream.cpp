/*
 * Defines the shared stream errors, a loop that gathers partial reads into a full buffer, and a
 * race between an operation and its deadline. Both underDeadline overloads end in raceDeadline,
 * differing only in the result type.
 */
#include "net/stream.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/clock.h"

namespace dorv::net {

const Error kEOF = Error::make("EOF");
const Error kClosed = Error::make("use of closed network connection");
const Error kTimeout = Error::make("i/o timeout");

// An empty `buf` succeeds without touching the stream.
Task<Error> readFull(Stream& s, std::span<uint8_t> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    auto n = co_await s.readSome(buf.subspan(done));
    if (!n) co_return n.error();
    done += *n;
  }
  co_return Error();
}

namespace {
template <class T>
Task<T> raceDeadline(std::optional<Stream::TimePoint> deadline, Task<T> op, T onTimeout) {
  if (!deadline) co_return co_await std::move(op);
  // An already passed deadline wins even if `op` could finish at once, since `op` is not awaited.
  if (*deadline <= timing::now()) co_return onTimeout;
  using namespace asio::experimental::awaitable_operators;
  // A context deadline, so stream deadlines follow the clock tests drive.
  Context until = Context::background().withDeadline(*deadline);
  // The first side to finish cancels the other; index 0 means `op` came first, even when its
  // result is an error.
  auto r = co_await (std::move(op) || waitDone(std::move(until)));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return onTimeout;
}
}  // namespace

Task<Result<size_t>> underDeadline(std::optional<Stream::TimePoint> deadline,
                                   Task<Result<size_t>> op) {
  return raceDeadline<Result<size_t>>(deadline, std::move(op), Result<size_t>(kTimeout));
}

Task<Error> underDeadline(std::optional<Stream::TimePoint> deadline, Task<Error> op) {
  return raceDeadline<Error>(deadline, std::move(op), kTimeout);
}

}  // namespace dorv::net
