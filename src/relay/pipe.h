#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "base/bytes.h"
#include "net/stream.h"

namespace dorv::relay {

// Sees each chunk of one direction, in order, before it is written onward.
using Observer = std::function<void(ByteView chunk)>;

// The writing end of one pipe direction: observes, writes, then counts.
struct counter {
  net::Stream& Writer;
  // Shared with other tasks (which may swap it to zero), so only ever added to atomically.
  std::atomic<int64_t>* n = nullptr;
  Observer observe;

  // The number of bytes written; a stream write is whole or fails.
  Task<Result<size_t>> Write(ByteView chunk);
};

// Closes both streams of a pipe exactly once, whichever direction ends first.
class PairCloser {
 public:
  PairCloser(net::Stream& a, net::Stream& b) : a_(a), b_(b) {}
  void close() {
    if (closed_.exchange(true)) return;
    a_.close();
    b_.close();
  }

 private:
  net::Stream& a_;
  net::Stream& b_;
  std::atomic<bool> closed_{false};
};

struct PipeTotals {
  int64_t aToB = 0;
  int64_t bToA = 0;
};

// Copies a to b and b to a until either direction ends (read or write failure, or end of
// stream), then closes both streams: there is no half-close. Returns the bytes copied each way
// once both directions have stopped. Counters and observers may be absent.
Task<PipeTotals> PipeObserved(net::Stream& a, net::Stream& b, std::atomic<int64_t>* countAToB = nullptr,
                              std::atomic<int64_t>* countBToA = nullptr, Observer observeAToB = {},
                              Observer observeBToA = {});

}  // namespace dorv::relay
