/*
 * Relays bytes between two streams with one copy loop per direction, each reading a chunk and
 * passing it to counter::Write. The loops share one PairCloser, so the first to stop closes both
 * streams, which is how the other is brought to an end.
 */
#include "relay/pipe.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <vector>

namespace dorv::relay {

namespace {

constexpr size_t kCopyBuffer = 32 * 1024;

Task<int64_t> copyThenClose(net::Stream& from, counter to, PairCloser& closer) {
  // Reused for each read, so an observer must copy whatever it keeps beyond its call.
  std::vector<uint8_t> buf(kCopyBuffer);
  int64_t total = 0;
  for (;;) {
    auto got = co_await from.readSome(buf);
    if (!got) break;
    auto wrote = co_await to.Write(ByteView(buf).first(*got));
    if (!wrote) break;
    total += static_cast<int64_t>(*wrote);
  }
  closer.close();
  co_return total;
}

}  // namespace

Task<Result<size_t>> counter::Write(ByteView chunk) {
  if (!chunk.empty() && observe) observe(chunk);
  // A chunk whose write fails has been observed but is not counted.
  if (auto err = co_await Writer.write(chunk)) co_return err;
  if (n) n->fetch_add(static_cast<int64_t>(chunk.size()));
  co_return chunk.size();
}

Task<PipeTotals> PipeObserved(net::Stream& a, net::Stream& b, std::atomic<int64_t>* countAToB,
                              std::atomic<int64_t>* countBToA, Observer observeAToB, Observer observeBToA) {
  using namespace asio::experimental::awaitable_operators;
  // Both loops hold a reference to `closer`; it stays valid because this coroutine resumes only
  // after both have finished.
  PairCloser closer(a, b);
  // Both copies are made before the co_await: g++ 12 destroys the temporaries of a co_await
  // expression twice, which frees an observer's captures early.
  counter toB{b, countAToB, observeAToB};
  counter toA{a, countBToA, observeBToA};
  auto forward = copyThenClose(a, std::move(toB), closer);
  auto backward = copyThenClose(b, std::move(toA), closer);
  auto [aToB, bToA] = co_await (std::move(forward) && std::move(backward));
  co_return PipeTotals{aToB, bToA};
}

}  // namespace dorv::relay
