#include "net/net_conn.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

#include "base/task_group.h"

namespace dorv::net {

namespace {

// How long a closing stream waits for the peer to answer its close frame.
constexpr auto kCloseWait = std::chrono::seconds(5);
constexpr uint16_t kNormalClosure = 1000;
constexpr uint16_t kGoingAway = 1001;

class WsStream final : public Stream {
 public:
  WsStream(asio::any_io_executor executor, Context ctx, std::shared_ptr<WebSocket> ws)
      : executor_(std::move(executor)), ctx_(std::move(ctx)), ws_(std::move(ws)) {
    ws_->setReadLimit(kNetConnReadLimit);
    // The WebSocket only watches a context during a call; the stream must end with its
    // context even while idle.
    dropWhenDone_ = ctx_.onDone([ex = executor_, weak = std::weak_ptr<WebSocket>(ws_)] {
      asio::post(ex, [weak] {
        if (auto ws = weak.lock()) ws->closeNow();
      });
    });
  }

  // A stream closed with `close` finishes its closing handshake on its own.
  ~WsStream() override {
    if (!closed_) ws_->closeNow();
  }

  Task<Result<size_t>> readSome(std::span<uint8_t> buf) override {
    while (next_ >= pending_.size()) {
      if (closed_) co_return kClosed;
      if (ended_) co_return ended_;
      auto call = callContext(readDeadline_);
      auto message = co_await ws_->read(call);
      const bool timedOut = call.err().is(kDeadlineExceeded) && !ctx_.done();
      if (readDeadline_) call.cancel();
      if (!message) {
        ended_ = readFailure(message.error(), timedOut);
        co_return closed_ ? kClosed : ended_;
      }
      if (message->text) {
        ws_->closeNow();
        ended_ = Error::make("websocket stream: text message");
        co_return ended_;
      }
      pending_ = std::move(message->data);
      next_ = 0;
    }
    size_t n = std::min(buf.size(), pending_.size() - next_);
    std::memcpy(buf.data(), pending_.data() + next_, n);
    next_ += n;
    co_return n;
  }

  Task<Error> write(ByteView data) override {
    while (!data.empty()) {
      if (closed_) co_return kClosed;
      ByteView part = data.first(std::min(data.size(), kNetConnReadLimit));
      auto call = callContext(writeDeadline_);
      Error err = co_await ws_->writeBinary(call, part);
      const bool timedOut = call.err().is(kDeadlineExceeded) && !ctx_.done();
      if (writeDeadline_) call.cancel();
      if (closed_) co_return kClosed;
      if (timedOut) co_return Error::wrap("websocket write", kTimeout);
      if (err) co_return err;
      data = data.subspan(part.size());
    }
    co_return Error();
  }

  void close() override {
    if (closed_.exchange(true)) return;
    // The stream may go before the handshake ends: the task keeps the WebSocket, and its
    // limit bounds it.
    closing_.spawn("websocket stream close", closeHandshake(ws_));
  }

  std::string localAddress() const override { return ""; }
  std::string remoteAddress() const override { return ""; }

 private:
  static Task<void> closeHandshake(std::shared_ptr<WebSocket> ws) {
    auto limit = Context::background().withTimeout(kCloseWait);
    (void)co_await ws->close(limit, kNormalClosure, "");
    limit.cancel();
  }

  // A deadline rides on a child context: when it passes, the WebSocket drops the connection,
  // which is what a passed deadline asks of the stream anyway.
  Context callContext(const std::optional<TimePoint>& deadline) const {
    return deadline ? ctx_.withDeadline(*deadline) : ctx_;
  }

  Error readFailure(const Error& err, bool timedOut) const {
    if (timedOut) return Error::wrap("websocket read", kTimeout);
    if (err.is(kWebSocketClosed)) {
      const uint16_t code = ws_->closeCode();
      if (code == kNormalClosure || code == kGoingAway) return kEOF;
    }
    // Only a closing handshake ends the stream cleanly; a connection that just ended lost
    // whatever was still on its way.
    if (err.is(kEOF)) return Error::make("websocket read: connection ended without a close frame");
    return err;
  }

  asio::any_io_executor executor_;
  Context ctx_;
  std::shared_ptr<WebSocket> ws_;
  TaskGroup closing_{executor_, "websocket stream"};
  Context::Subscription dropWhenDone_;
  std::atomic<bool> closed_{false};
  Error ended_;  // why reading stopped for good
  std::string pending_;  // the message being read out
  size_t next_ = 0;
};

}  // namespace

std::unique_ptr<Stream> NetConn(asio::any_io_executor executor, Context ctx,
                                std::shared_ptr<WebSocket> ws) {
  return std::make_unique<WsStream>(std::move(executor), std::move(ctx), std::move(ws));
}

}  // namespace dorv::net
