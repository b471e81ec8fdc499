#pragma once

#include <optional>
#include <span>
#include <string>

#include "base/async.h"
#include "base/bytes.h"
#include "base/result.h"
#include "base/timing.h"

namespace dorv::net {

// The end of a stream: the peer closed its side in an orderly way.
extern const Error kEOF;  // "EOF"
// An operation on a stream that this side closed.
extern const Error kClosed;  // "use of closed network connection"
// A read or write ran past its deadline.
extern const Error kTimeout;  // "i/o timeout"

// A byte stream with close and deadlines: TCP, TLS, a WebSocket carried as bytes, or an
// encrypting connection over any of them. Pipes, the USB/IP gate and the handshakes work on
// this interface only. One reader and one writer may work at the same time; `close` may be
// called from any task of the stream's executor and ends pending operations with kClosed.
class Stream {
 public:
  using TimePoint = timing::Clock::time_point;

  virtual ~Stream() = default;

  // Reads at least one byte (up to buf.size()); kEOF at the end of the stream.
  virtual Task<Result<size_t>> readSome(std::span<uint8_t> buf) = 0;
  // Writes all of `data` or fails.
  virtual Task<Error> write(ByteView data) = 0;
  virtual void close() = 0;

  // Absolute deadlines (time points of timing::now()) for later reads and writes (none: wait
  // for ever). A passed deadline fails the operation with kTimeout; the stream should then be
  // closed.
  void setReadDeadline(std::optional<TimePoint> when) { readDeadline_ = when; }
  void setWriteDeadline(std::optional<TimePoint> when) { writeDeadline_ = when; }
  void setDeadline(std::optional<TimePoint> when) {
    readDeadline_ = when;
    writeDeadline_ = when;
  }

  virtual std::string localAddress() const = 0;
  virtual std::string remoteAddress() const = 0;

 protected:
  std::optional<TimePoint> readDeadline_;
  std::optional<TimePoint> writeDeadline_;
};

// Fills `buf` completely; kEOF when the stream ends first (even after some bytes).
Task<Error> readFull(Stream& s, std::span<uint8_t> buf);

// Runs `op`, failing it with kTimeout when `deadline` passes first (the operation is then
// cancelled). Streams use this to honour their deadlines.
Task<Result<size_t>> underDeadline(std::optional<Stream::TimePoint> deadline,
                                   Task<Result<size_t>> op);
Task<Error> underDeadline(std::optional<Stream::TimePoint> deadline, Task<Error> op);

}  // namespace dorv::net
