#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "net/stream.h"

namespace dorv::testing {

// Passes everything through to another stream and keeps a copy of every write, one entry per
// write call. A test may change a write's bytes on the way (`alter`) or hold writes back
// (`forward = false`) to send them itself through `inner()`.
class TapStream : public net::Stream {
 public:
  explicit TapStream(std::shared_ptr<net::Stream> inner) : inner_(std::move(inner)) {}

  std::vector<Bytes> writes;
  std::function<void(size_t index, Bytes& bytes)> alter;
  bool forward = true;
  bool closed = false;

  net::Stream& inner() { return *inner_; }
  std::optional<TimePoint> readDeadline() const { return readDeadline_; }
  std::optional<TimePoint> writeDeadline() const { return writeDeadline_; }

  Task<Result<size_t>> readSome(std::span<uint8_t> buf) override {
    inner_->setReadDeadline(readDeadline_);
    return inner_->readSome(buf);
  }

  Task<Error> write(ByteView data) override {
    Bytes bytes(data.begin(), data.end());
    if (alter) alter(writes.size(), bytes);
    writes.push_back(bytes);
    if (!forward) co_return Error();
    inner_->setWriteDeadline(writeDeadline_);
    co_return co_await inner_->write(bytes);
  }

  void close() override {
    closed = true;
    inner_->close();
  }

  std::string localAddress() const override { return inner_->localAddress(); }
  std::string remoteAddress() const override { return inner_->remoteAddress(); }

 private:
  std::shared_ptr<net::Stream> inner_;
};

}  // namespace dorv::testing
