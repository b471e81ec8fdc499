#pragma once

// A stream that fails a read or write after two minutes without progress, however long the
// whole transfer takes.

#include <memory>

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

 private:
  std::shared_ptr<net::Stream> inner_;
};

}  // namespace dorv::agent::files
