/*
 * Stamps the time before and after each read and write, while idle() sleeps until the last stamp
 * plus the limit and then checks again: a stamp at second 100 moves the deadline from 120 to 220.
 */
#include "agent/files/idle_stream.h"

namespace dorv::agent::files {

Task<Result<size_t>> IdleStream::readSome(std::span<uint8_t> buf) {
  progressed();
  auto got = co_await inner_->readSome(buf);
  progressed();
  co_return got;
}

Task<Error> IdleStream::write(ByteView data) {
  progressed();
  Error err = co_await inner_->write(data);
  progressed();
  co_return err;
}

Task<void> IdleStream::idle() {
  for (;;) {
    const auto due = last_ + kIdleLimit;
    const auto now = timing::now();
    if (now >= due) {
      close();
      co_return;
    }
    (void)co_await sleepFor(Context::background(), due - now);
  }
}

}  // namespace dorv::agent::files
