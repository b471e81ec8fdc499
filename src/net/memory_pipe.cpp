/*
 * Joins two stream ends in memory through one byte buffer per direction, each guarded by its own
 * mutex. A read or write does what it can under the lock and wakes the other side; if it must
 * wait, it first releases the lock, then checks everything again after a signal. Closing an end
 * marks both buffers and signals both sides of each, so blocked calls return.
 */
#include "net/memory_pipe.h"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <cstring>
#include <mutex>
#include <vector>

namespace dorv::net {

namespace {

using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// The bytes flowing one way, with a signal with room for one for each side's waiter.
struct Direction {
  Direction(asio::any_io_executor ex, size_t cap) : capacity(cap), readable(ex, 1), writable(ex, 1) {}

  std::mutex mu;
  std::vector<uint8_t> bytes;
  size_t head = 0;
  size_t capacity;
  bool writerClosed = false;
  bool readerClosed = false;
  Signal readable;
  Signal writable;

  size_t buffered() const { return bytes.size() - head; }
};

// A full channel refuses the send, but the signal already in it makes the waiter look again. A
// leftover signal only costs one more pass of the waiter's loop.
void wake(Signal& s) { s.try_send(boost::system::error_code()); }

class PipeEnd : public Stream {
 public:
  PipeEnd(std::shared_ptr<Direction> in, std::shared_ptr<Direction> out, std::string name)
      : in_(std::move(in)), out_(std::move(out)), name_(std::move(name)) {}
  ~PipeEnd() override { close(); }

  Task<Result<size_t>> readSome(std::span<uint8_t> buf) override {
    return underDeadline(readDeadline_, doRead(buf));
  }
  Task<Error> write(ByteView data) override {
    return underDeadline(writeDeadline_, doWrite(data));
  }

  // The two locks are taken one after the other, never together, so both ends can close at once
  // without a deadlock.
  void close() override {
    {
      std::lock_guard lock(in_->mu);
      in_->readerClosed = true;
    }
    {
      std::lock_guard lock(out_->mu);
      out_->writerClosed = true;
    }
    wake(in_->readable);
    wake(in_->writable);
    wake(out_->readable);
    wake(out_->writable);
  }

  std::string localAddress() const override { return name_; }
  std::string remoteAddress() const override { return name_ == "pipe-a" ? "pipe-b" : "pipe-a"; }

 private:
  Task<Result<size_t>> doRead(std::span<uint8_t> buf) {
    auto in = in_;
    for (;;) {
      {
        std::lock_guard lock(in->mu);
        if (in->readerClosed) co_return kClosed;
        if (in->buffered() > 0) {
          size_t n = std::min(buf.size(), in->buffered());
          std::memcpy(buf.data(), in->bytes.data() + in->head, n);
          in->head += n;
          if (in->head == in->bytes.size()) {
            in->bytes.clear();
            in->head = 0;
          }
          wake(in->writable);
          co_return n;
        }
        // Tested only after the buffer is found empty, so bytes written before the peer closed are
        // still delivered ahead of kEOF.
        if (in->writerClosed) co_return kEOF;
      }
      co_await in->readable.async_receive(asio::use_awaitable);
    }
  }

  Task<Error> doWrite(ByteView data) {
    auto out = out_;
    while (!data.empty()) {
      {
        std::lock_guard lock(out->mu);
        if (out->writerClosed || out->readerClosed) co_return kClosed;
        // Read bytes are erased once they make up half the vector, to limit how often the rest is
        // moved: with 10 bytes held, a head of 4 stays and 5 is erased.
        if (out->head > 0 && out->head >= out->bytes.size() / 2) {
          out->bytes.erase(out->bytes.begin(), out->bytes.begin() + static_cast<long>(out->head));
          out->head = 0;
        }
        // With capacity 8 and 6 bytes buffered, a write of 5 stores 2 and waits to store the other
        // 3. If either end closes meanwhile, it returns kClosed although 2 bytes went in.
        size_t room = out->capacity - std::min(out->capacity, out->buffered());
        size_t n = std::min(room, data.size());
        if (n > 0) {
          out->bytes.insert(out->bytes.end(), data.begin(), data.begin() + static_cast<long>(n));
          data = data.subspan(n);
          wake(out->readable);
          if (data.empty()) break;
        }
      }
      co_await out->writable.async_receive(asio::use_awaitable);
    }
    co_return Error();
  }

  std::shared_ptr<Direction> in_;
  std::shared_ptr<Direction> out_;
  std::string name_;
};

}  // namespace

std::pair<std::unique_ptr<Stream>, std::unique_ptr<Stream>> memoryPipe(
    asio::any_io_executor executor, size_t capacity) {
  auto aToB = std::make_shared<Direction>(executor, capacity);
  auto bToA = std::make_shared<Direction>(executor, capacity);
  return {std::make_unique<PipeEnd>(bToA, aToB, "pipe-a"),
          std::make_unique<PipeEnd>(aToB, bToA, "pipe-b")};
}

}  // namespace dorv::net
