/*
 * Speaks the client side of WebSocket over any Stream, with Beast doing the framing. A dial checks
 * the URL, opens a stream, runs the upgrade handshake and hands the shared Impl to a WebSocket.
 * Each coroutine call copies that pointer, so the state outlives a WebSocket destroyed meanwhile,
 * and ties its context to abort(), which ends the connection for everyone. Messages, pings and
 * close frames queue for one lock; reads do not take it.
 */
#include "net/websocket.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "base/async_mutex.h"
#include "base/strings.h"
#include "net/beast_stream_layer.h"
#include "net/dialer.h"

namespace dorv::net {

const Error kWebSocketClosed = Error::make("websocket: closed");
const Error kMessageTooBig = Error::make("websocket: message too big");
const Error kTextNotUtf8 = Error::make("websocket: text message is not UTF-8");

namespace {
constexpr auto kBadTextCloseWait = std::chrono::seconds(2);
}  // namespace

namespace websocket = boost::beast::websocket;
using Signal = asio::experimental::channel<void(boost::system::error_code)>;

// Must be owned by a shared_ptr before abortWhenDone() is called: otherwise weak_from_this() is
// empty and an ending context aborts nothing.
struct WebSocket::Impl : std::enable_shared_from_this<WebSocket::Impl> {
  Impl(asio::any_io_executor ex, std::shared_ptr<Stream> stream)
      : ws(ex, std::move(stream)), writeLock(ex), pong(ex, 1) {
    // try_send never holds up the read that met the pong: with one slot, a second pong nobody has
    // received yet is dropped. `this` stays valid here because ws is a member.
    ws.control_callback([this](websocket::frame_type kind, boost::beast::string_view) {
      if (kind == websocket::frame_type::pong) pong.try_send(boost::system::error_code());
    });
  }

  websocket::stream<StreamLayer> ws;
  boost::beast::flat_buffer buffer;
  LocalAsyncMutex writeLock;  // frames go out whole, one task at a time
  Signal pong;       // raised when a pong arrives (only while a read is pending)
  // Set by failure() from the peer's close frame; a call whose context ended leaves it unchanged.
  uint16_t closeCode = 0;
  bool aborted = false;

  // Runs its steps once; the flag is set first, so a nested call returns at once. Closing the
  // stream ends Beast's pending operations, cancel() wakes a waiting ping, and close() makes a
  // later wait on an empty channel fail instead of lasting for ever.
  void abort() {
    if (aborted) return;
    aborted = true;
    ws.next_layer().close();
    writeLock.close();
    pong.cancel();
    pong.close();
  }

  // Closes the connection on its executor when ctx ends during a call.
  Context::Subscription abortWhenDone(const Context& ctx) {
    // A weak pointer, so that the subscription does not keep the connection alive. Posting means
    // the abort never runs inside the code that ended the context.
    std::weak_ptr<Impl> weak = weak_from_this();
    auto ex = ws.get_executor();
    return ctx.onDone([ex, weak] {
      asio::post(ex, [weak] {
        if (auto self = weak.lock()) self->abort();
      });
    });
  }

  Error failure(const boost::system::error_code& ec, const Context& ctx, std::string_view op) {
    // Tested first: an ended context closes the stream, and ec would then show only that
    // consequence.
    if (ctx.done()) return Error::wrap(fmt::format("websocket {}", op), ctx.err());
    if (ec == websocket::error::closed) {
      closeCode = ws.reason().code;
      // The cause lets callers recognise an orderly close whatever its code: 1001 with the reason
      // "bye" reads "websocket: closed 1001 bye".
      return Error::withCause(
          fmt::format("websocket: closed {} {}", closeCode,
                      std::string(ws.reason().reason.data(), ws.reason().reason.size())),
          kWebSocketClosed);
    }
    if (ec == websocket::error::message_too_big) return kMessageTooBig;
    // Beast reports only an error code; the layer's last error keeps the Stream's own Error as the
    // cause.
    if (const Error& cause = ws.next_layer().lastError()) {
      return Error::wrap(fmt::format("websocket {}", op), cause);
    }
    return Error::make(fmt::format("websocket {}: {}", op, ec.message()), ec.value());
  }

  // A guard that owns nothing once the socket is aborted.
  Task<LocalAsyncMutex::Guard> lockWrites() {
    if (aborted) co_return LocalAsyncMutex::Guard();
    co_return co_await writeLock.lock();
  }

  Task<Error> writeMessage(Context ctx, bool text, asio::const_buffer data) {
    // Subscribed before the wait for the lock, so a context that ends while this task queues
    // aborts the connection too.
    auto guard = abortWhenDone(ctx);
    auto lock = co_await lockWrites();
    if (!lock.owns()) co_return Error::wrap("websocket write", kClosed);
    // A setting of the whole stream, hence changed only under the lock: earlier, it could mark
    // another task's message with the wrong type.
    ws.text(text);
    auto [ec, n] = co_await ws.async_write(data, asio::as_tuple(asio::use_awaitable));
    (void)n;
    lock = {};
    if (ec) co_return failure(ec, ctx, "write");
    co_return Error();
  }
};

WebSocket::WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Sends no close frame; a peer that should get one needs close() first.
WebSocket::~WebSocket() { impl_->abort(); }

void WebSocket::setReadLimit(size_t bytes) { impl_->ws.read_message_max(bytes); }
uint16_t WebSocket::closeCode() const { return impl_->closeCode; }
void WebSocket::closeNow() { impl_->abort(); }

Task<Result<WsMessage>> WebSocket::read(Context ctx) {
  auto impl = impl_;
  auto guard = impl->abortWhenDone(ctx);
  if (impl->aborted) co_return Error::wrap("websocket read", kClosed);
  // async_read appends, so a message left here would end up in front of the next one.
  impl->buffer.clear();
  auto [ec, n] = co_await impl->ws.async_read(impl->buffer, asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec) co_return impl->failure(ec, ctx, "read");
  WsMessage message{impl->ws.got_text(), boost::beast::buffers_to_string(impl->buffer.data())};
  // Beast lets a text message through whose last fragment is empty while the one before ended
  // inside a character.
  if (message.text && !isValidUtf8(message.data)) {
    // The peer gets two seconds to answer the close frame, or less if ctx ends, which the guard
    // above still watches. The result of close() is dropped: the caller gets kTextNotUtf8 either
    // way.
    Context closing = ctx.withTimeout(kBadTextCloseWait);
    std::string reason = "text message is not UTF-8";
    (void)co_await close(closing, 1007, std::move(reason));
    co_return kTextNotUtf8;
  }
  co_return message;
}

// `text` is held by value in this coroutine's frame, which keeps the bytes alive until the write
// is over.
Task<Error> WebSocket::writeText(Context ctx, std::string text) {
  auto impl = impl_;
  Error err = co_await impl->writeMessage(ctx, true, asio::buffer(text));
  co_return err;
}

// The view is not copied here: the caller keeps the bytes alive and unchanged until the task
// completes.
Task<Error> WebSocket::writeBinary(Context ctx, ByteView data) {
  auto impl = impl_;
  Error err = co_await impl->writeMessage(ctx, false, asio::buffer(data.data(), data.size()));
  co_return err;
}

Task<Error> WebSocket::ping(Context ctx) {
  auto impl = impl_;
  auto guard = impl->abortWhenDone(ctx);
  auto lock = co_await impl->lockWrites();
  if (!lock.owns()) co_return Error::wrap("websocket ping", kClosed);
  impl->pong.try_receive([](boost::system::error_code) {});  // a late pong of an older ping
  auto [ec] = co_await impl->ws.async_ping({}, asio::as_tuple(asio::use_awaitable));
  // Released before the wait, so other tasks can send during the round trip.
  lock = {};
  if (ec) co_return impl->failure(ec, ctx, "ping");
  auto [pec] = co_await impl->pong.async_receive(asio::as_tuple(asio::use_awaitable));
  // The channel carries only successes, so an error means abort() ran, through this context or
  // another call.
  if (pec) {
    if (ctx.done()) co_return Error::wrap("websocket ping", ctx.err());
    co_return Error::wrap("websocket ping", kClosed);
  }
  co_return Error();
}

Task<Error> WebSocket::close(Context ctx, uint16_t code, std::string reason) {
  auto impl = impl_;
  auto guard = impl->abortWhenDone(ctx);
  Error result;
  auto lock = co_await impl->lockWrites();
  if (!lock.owns()) co_return Error::wrap("websocket close", kClosed);
  auto [ec] = co_await impl->ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason),
                                            asio::as_tuple(asio::use_awaitable));
  lock = {};
  if (ec) result = impl->failure(ec, ctx, "close");
  // Reached on success and failure alike; later calls then fail with kClosed.
  impl->abort();
  co_return result;
}

Task<WsDial> handshakeWebSocket(Context ctx, std::unique_ptr<Stream> stream, std::string host,
                                std::string target, WsDialOptions options) {
  auto ex = co_await asio::this_coro::executor;
  auto impl = std::make_shared<WebSocket::Impl>(ex, std::shared_ptr<Stream>(std::move(stream)));
  impl->ws.read_message_max(options.readLimit);
  // A message goes out as one frame, masked 64 KiB at a time: Beast's default cuts it into
  // 4 KiB frames, a system call each, which bulk streams would pay for on every message.
  impl->ws.auto_fragment(false);
  impl->ws.write_buffer_bytes(64 * 1024);
  impl->ws.set_option(websocket::stream_base::decorator(
      [headers = std::move(options.headers)](websocket::request_type& req) {
        // set() replaces: of two headers with the same name, the last one is sent.
        for (const auto& [name, value] : headers) req.set(name, value);
      }));
  websocket::response_type response;
  WsDial out;
  {
    // Lives only as long as this block: ctx bounds the handshake, not the connection that comes
    // out of it.
    auto guard = impl->abortWhenDone(ctx);
    auto [ec] = co_await impl->ws.async_handshake(response, host, target,
                                                  asio::as_tuple(asio::use_awaitable));
    if (!ec) {
      out.ws = std::make_unique<WebSocket>(impl);
      co_return out;
    }
    // The server answered but refused: a 403 gives status 403 and "websocket: bad handshake (HTTP
    // 403)". Other failures leave status at 0.
    if (ec == websocket::error::upgrade_declined) {
      out.status = static_cast<int>(response.result_int());
      out.err = errorf("websocket: bad handshake (HTTP {})", out.status);
    } else {
      out.err = impl->failure(ec, ctx, "handshake");
    }
  }
  impl->abort();
  co_return out;
}

Task<WsDial> dialWebSocket(Context ctx, std::string url, WsDialOptions options) {
  auto parsed = dorv::parseUrl(url);
  if (!parsed) co_return WsDial{nullptr, parsed.error(), 0};
  // Checked before dialling, so an unsupported scheme opens no connection.
  if (parsed->scheme != "ws" && parsed->scheme != "wss") {
    co_return WsDial{nullptr, errorf("websocket: unsupported scheme {}", quote(parsed->scheme)), 0};
  }
  auto stream = co_await dialUrl(ctx, *parsed, options.tls);
  if (!stream) co_return WsDial{nullptr, stream.error(), 0};
  // Named arguments: g++ 12 destroys the temporaries of a `co_return co_await` twice.
  std::string host = parsed->authority();
  std::string target = parsed->target();
  WsDial out = co_await handshakeWebSocket(ctx, std::move(*stream), std::move(host),
                                           std::move(target), std::move(options));
  co_return out;
}

}  // namespace dorv::net
