/*
 * Queues outgoing frames and writes them to a TCP socket from one coroutine. push() and close()
 * change the shared state and cancel wake_, which ends the wait in run(); run() then looks at
 * closed_ and queue_ again. No lock guards these, so the three must run on one thread.
 */
#include "sim/usbip/frame_writer.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>


namespace dorv::usbipsim {

using namespace asio::experimental::awaitable_operators;

void FrameWriter::push(Bytes head, Bytes payload) {
  if (closed_) return;
  queue_.push_back({std::move(head), std::move(payload)});
  wake_.cancel();
}

void FrameWriter::close() {
  closed_ = true;
  queue_.clear();
  wake_.cancel();
}

Task<Error> FrameWriter::run(Tcp::socket& socket, timing::Duration limit) {
  constexpr size_t kMaxBatch = 64;
  std::vector<Frame> batch;
  batch.reserve(kMaxBatch);
  std::vector<asio::const_buffer> buffers;
  while (!closed_) {
    if (queue_.empty()) {
      // The timer never expires by itself, so only a cancel ends this wait.
      wake_.expires_at(asio::steady_timer::time_point::max());
      if (!co_await awaitSignal(wake_)) break;
      continue;
    }
    batch.clear();
    buffers.clear();
    while (!queue_.empty() && batch.size() < kMaxBatch) {
      // batch owns the bytes that buffers points to until the write ends, so close() may clear
      // queue_ meanwhile.
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
      buffers.emplace_back(asio::buffer(batch.back().head));
      if (!batch.back().payload.empty()) buffers.emplace_back(asio::buffer(batch.back().payload));
    }
    asio::steady_timer timer(socket.get_executor(), limit);
    auto r = co_await (asio::async_write(socket, buffers, kTuple) || timer.async_wait(kTuple));
    if (r.index() == 1) co_return kStreamTimeout;
    if (auto err = socketError(std::get<0>(std::get<0>(r)))) co_return err;
  }
  co_return kStreamClosed;
}

}  // namespace dorv::usbipsim
