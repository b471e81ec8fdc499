#pragma once

// A server WebSocket. Beast answers the handshake; from then on frames are read and written
// here, so that a socket carrying bulk data pays one header, one unmask and as few system
// calls per message as the kernel allows.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket.hpp>
#include <cstring>
#include <vector>

#include "base/async_mutex.h"
#include "base/strings.h"
#include "net/server/connection.h"
#include "net/server/ws_frame.h"
#include "net/server/ws_transport.h"

namespace dorv::net::server {

namespace websocket = beast::websocket;

class WebSocketImpl final : public WebSocket,
                            public std::enable_shared_from_this<WebSocketImpl> {
  using Opcode = frame::Opcode;
  using Clock = timing::Clock;

 public:
  explicit WebSocketImpl(std::shared_ptr<Connection> conn)
      : conn_(std::move(conn)),
        transport_(conn_->stream),
        writeLock_(conn_->core().executor),
        watchdog_(conn_->core().executor),
        readLimit_(options().wsReadLimit),
        inbox_(kInboxBytes) {}

  Task<Error> accept(const http::request<http::string_body>& request) {
    {
      // The connection's own time-out still bounds the handshake's write.
      websocket::stream<ServerStream&> handshake(conn_->stream);
      auto [ec] = co_await handshake.async_accept(request, kAsTuple);
      if (ec) co_return wsError(ec);
    }
    conn_->stream.tcp().expires_never();
    open_ = true;
    // The server's shutdown closes the socket with "going away"; a pending read then ends.
    std::weak_ptr<WebSocketImpl> weak = shared_from_this();
    auto executor = conn_->core().executor;
    // Built in place: the subscription is not moved.
    shutdownWatch_.reset(new Context::Subscription(conn_->ctx.onDone([weak, executor] {
      asio::post(executor, [weak] {
        if (auto self = weak.lock()) {
          self->conn_->core().tasks.spawn("websocket close", closeOnShutdown(self));
        }
      });
    })));
    co_return Error();
  }

  using WebSocket::read;
  Task<Error> read(WsMessage& into) override {
    if (!open_) {
      into.data.clear();
      co_return kWsClosed;
    }
    reading_ = true;
    heard();
    watch();
    Error err = co_await readMessage(into);
    reading_ = false;
    if (err) into.data.clear();
    co_return err;
  }

  Task<Error> send(std::string_view data, bool binary) override {
    if (!open_ || closeSent_) co_return kWsClosed;
    co_return co_await writeFrame(binary ? Opcode::kBinary : Opcode::kText, data);
  }

  Task<Error> ping(std::string_view payload) override {
    if (!open_ || closeSent_) co_return kWsClosed;
    co_return co_await writeFrame(Opcode::kPing, payload.substr(0, frame::kMaxControlPayload));
  }

  Task<Error> close(uint16_t code, std::string_view reason) override {
    if (!open_ || closeSent_) co_return Error();
    std::string payload = frame::closePayload(code, reason);
    if (Error err = co_await sendClose(payload)) co_return err;
    // A task that is reading sees the answer; otherwise wait for it here.
    if (reading_) co_return Error();
    WsMessage ignored;
    while (!co_await read(ignored)) {
    }
    co_return Error();
  }

  void abort() override {
    open_ = false;
    conn_->drop();
  }

  void setReadLimit(size_t bytes) override { readLimit_ = bytes; }
  uint16_t closeCode() const override { return peerCloseCode_; }
  bool isOpen() const override { return open_; }
  std::string remoteAddress() const override { return conn_->remoteAddress; }

 private:
  // Enough for many small messages in one read; large payloads bypass it.
  static constexpr size_t kInboxBytes = 16 * 1024;

  const ServerOptions& options() { return conn_->core().options; }

  static Task<void> closeOnShutdown(std::shared_ptr<WebSocketImpl> self) {
    // Shutting down either way; a peer that is gone needs no close frame.
    (void)co_await self->close(kCloseGoingAway, "server shutting down");
  }

  // Reading.

  // Reads into `into.data` without clearing it first: when the last message was as long, no
  // byte of it is zeroed only to be overwritten.
  Task<Error> readMessage(WsMessage& into) {
    size_t length = 0;
    bool inMessage = false;
    for (;;) {
      frame::Header h;
      if (Error err = co_await readHeader(h)) co_return err;
      if (const char* why = frame::fault(h, inMessage)) {
        Error err = errorf("websocket: {}", why);
        co_return co_await endWith(kCloseProtocolError, err);
      }
      if (frame::isControl(h.opcode)) {
        std::string payload(h.length, '\0');
        if (Error err = co_await readPayload(payload.data(), payload.size(), h.mask)) co_return err;
        if (h.opcode == Opcode::kClose) co_return co_await onPeerClose(payload);
        if (h.opcode == Opcode::kPing) {
          if (Error err = co_await writeFrame(Opcode::kPong, payload)) co_return err;
        }
        continue;
      }
      if (!inMessage) into.binary = h.opcode == Opcode::kBinary;
      inMessage = true;
      if (h.length > readLimit_ - length) co_return co_await endWith(kCloseTooBig, kWsTooBig);
      into.data.resize(length + h.length);
      if (Error err = co_await readPayload(into.data.data() + length, h.length, h.mask)) co_return err;
      length += h.length;
      if (!h.fin) continue;
      if (!into.binary && !isValidUtf8(into.data)) {
        Error err = errorf("websocket: text message is not UTF-8");
        co_return co_await endWith(kCloseInvalidPayload, err);
      }
      co_return Error();
    }
  }

  Task<Error> readHeader(frame::Header& h) {
    while (!frame::parseHeader(buffered(), h)) {
      if (Error err = co_await fillInbox()) co_return err;
    }
    begin_ += h.size;
    co_return Error();
  }

  // Reads a frame's payload into `out` and unmasks it piece by piece, while each piece is
  // still in the cache the kernel copied it through.
  Task<Error> readPayload(char* out, size_t size, std::array<uint8_t, 4> mask) {
    size_t done = 0;
    auto took = [&](size_t n) {
      frame::unmask(out + done, n, mask, done);
      done += n;
    };
    took(takeBuffered(out, size));
    while (done < size) {
      // A short rest comes through the inbox, usually with the next header; a long one is
      // read straight into place.
      if (size - done < kInboxBytes) {
        if (Error err = co_await fillInbox()) co_return err;
        took(takeBuffered(out + done, size - done));
        continue;
      }
      asio::mutable_buffer rest(out + done, size - done);
      IoResult r = co_await transport_.readSome(rest);
      if (r.ec) co_return readFailure(r.ec);
      heard();
      took(r.bytes);
    }
    co_return Error();
  }

  std::string_view buffered() const { return {inbox_.data() + begin_, end_ - begin_}; }

  size_t takeBuffered(char* out, size_t size) {
    size_t n = std::min(size, end_ - begin_);
    std::memcpy(out, inbox_.data() + begin_, n);
    begin_ += n;
    return n;
  }

  Task<Error> fillInbox() {
    std::memmove(inbox_.data(), inbox_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    asio::mutable_buffer space(inbox_.data() + end_, inbox_.size() - end_);
    IoResult r = co_await transport_.readSome(space);
    if (r.ec) co_return readFailure(r.ec);
    heard();
    end_ += r.bytes;
    co_return Error();
  }

  Error readFailure(const error_code& ec) {
    open_ = false;
    return timedOut_ ? kWsTimeout : wsError(ec);
  }

  // Closing.

  // The peer's close is answered with its own code.
  Task<Error> onPeerClose(std::string_view payload) {
    uint16_t code = 0;
    if (!frame::parseClosePayload(payload, code)) {
      Error err = errorf("websocket: malformed close frame");
      co_return co_await endWith(kCloseProtocolError, err);
    }
    peerCloseCode_ = code;
    co_return co_await endWith(code, kWsClosed);
  }

  // Ends the connection: a close frame with `code` unless one went out already, then
  // teardown; the reader gets `result`.
  Task<Error> endWith(uint16_t code, Error result) {
    std::string payload = frame::closePayload(code, "");
    // The connection ends with `result` whether or not the close frame got out.
    if (!closeSent_) (void)co_await sendClose(payload);
    co_await teardown();
    co_return result;
  }

  Task<Error> sendClose(std::string_view payload) {
    closeSent_ = true;
    closeDeadline_ = Clock::now() + timing::scaled(options().requestTimeout);
    watch();
    co_return co_await writeFrame(Opcode::kClose, payload);
  }

  // Our side is done: the peer gets the end of the stream, and whatever it still sends is
  // read and dropped until it hangs up. Closing a socket with unread bytes would reset the
  // connection and could destroy our close frame before the peer has read it.
  Task<void> teardown() {
    open_ = false;
    transport_.shutdownSend();
    asio::mutable_buffer scratch = asio::buffer(inbox_);
    for (;;) {
      IoResult r = co_await transport_.readSome(scratch);
      if (r.ec) break;
    }
  }

  // Writing. Frames are sent whole and one at a time, each under the write lock and the write
  // time-out.

  Task<Error> writeFrame(Opcode op, std::string_view payload) {
    auto lock = co_await writeLock_.lock();
    if (!lock.owns()) co_return wsError(asio::error::operation_aborted);
    writing_ = true;
    writeDeadline_ = Clock::now() + timing::scaled(options().wsWriteTimeout);
    watch();
    uint8_t header[frame::kMaxServerHeaderBytes];
    size_t size = frame::writeHeader(header, op, payload.size());
    FrameBuffers parts{asio::buffer(header, size), asio::buffer(payload.data(), payload.size())};
    error_code ec = co_await transport_.writeAll(parts);
    writing_ = false;
    lock = {};
    if (ec) {
      open_ = false;
      co_return wsError(ec);
    }
    co_return Error();
  }

  // Time limits. One timer serves them all: it wakes at the earliest deadline, and deadlines
  // that move later (every byte heard, every new write) cost nothing until it wakes.
  //   - A write that takes longer than the write time-out drops the connection, so a peer that
  //     stops reading cannot hold a sender for ever.
  //   - A close frame not answered within the request time-out drops it.
  //   - A reader that hears nothing for half the idle time-out pings; after the other half it
  //     drops the connection and reports a time-out.

  void heard() {
    lastHeard_ = Clock::now();
    pinged_ = false;
  }

  Clock::time_point nextDeadline() {
    auto next = Clock::time_point::max();
    if (writing_) next = std::min(next, writeDeadline_);
    if (closeSent_) next = std::min(next, closeDeadline_);
    if (reading_) next = std::min(next, lastHeard_ + idleStep());
    return next;
  }

  timing::Duration idleStep() { return timing::scaled(options().wsIdleTimeout) / 2; }

  void watch() {
    auto next = nextDeadline();
    if (armedFor_ <= next) return;  // also when there is nothing to watch
    armedFor_ = next;
    watchdog_.expires_at(next);
    watchdog_.async_wait([weak = weak_from_this()](error_code ec) {
      if (ec == asio::error::operation_aborted) return;  // armed again, or gone
      if (auto self = weak.lock()) {
        self->armedFor_ = Clock::time_point::max();
        self->onWatchdog();
      }
    });
  }

  void onWatchdog() {
    auto now = Clock::now();
    bool overdue = (writing_ && now >= writeDeadline_) || (closeSent_ && now >= closeDeadline_);
    if (reading_ && now >= lastHeard_ + idleStep()) {
      if (pinged_) {
        timedOut_ = true;
        overdue = true;
      } else {
        pinged_ = true;
        lastHeard_ = now;  // the second half starts with the ping
        auto self = shared_from_this();
        conn_->core().tasks.spawn("websocket ping", keepAlive(self));
      }
    }
    if (overdue) {
      open_ = false;
      conn_->drop();
      return;
    }
    watch();
  }

  // A ping that did not go out is never answered, and the watchdog ends the connection for it.
  static Task<void> keepAlive(std::shared_ptr<WebSocketImpl> self) { (void)co_await self->ping({}); }

  std::shared_ptr<Connection> conn_;
  Transport transport_;
  LocalAsyncMutex writeLock_;
  asio::steady_timer watchdog_;
  size_t readLimit_;

  std::vector<char> inbox_;
  size_t begin_ = 0, end_ = 0;  // the unread bytes in inbox_

  bool open_ = false;
  bool closeSent_ = false;
  uint16_t peerCloseCode_ = 0;

  bool reading_ = false;
  bool writing_ = false;
  bool pinged_ = false;
  bool timedOut_ = false;
  Clock::time_point lastHeard_, writeDeadline_, closeDeadline_;
  Clock::time_point armedFor_ = Clock::time_point::max();  // max: the watchdog is not armed

  std::unique_ptr<Context::Subscription> shutdownWatch_;
};

}  // namespace dorv::net::server
