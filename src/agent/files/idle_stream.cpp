#include "agent/files/idle_stream.h"

#include "base/clock.h"

namespace dorv::agent::files {

Task<Result<size_t>> IdleStream::readSome(std::span<uint8_t> buf) {
  inner_->setReadDeadline(timing::now() + kIdleLimit);
  return inner_->readSome(buf);
}

Task<Error> IdleStream::write(ByteView data) {
  inner_->setWriteDeadline(timing::now() + kIdleLimit);
  return inner_->write(data);
}

}  // namespace dorv::agent::files
