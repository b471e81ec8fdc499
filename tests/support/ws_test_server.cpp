#include "support/ws_test_server.h"

#include <openssl/sha.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <deque>

#include "base/bytes.h"
#include "base/strings.h"
#include "net/tcp_stream.h"

namespace dorv::testing {

namespace {

constexpr size_t kMaxHead = 16 * 1024;
constexpr size_t kMaxFrame = 64 << 20;

enum Opcode : uint8_t { kContinuation = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };

std::string acceptKey(const std::string& key) {
  std::string joined = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  uint8_t digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const uint8_t*>(joined.data()), joined.size(), digest);
  return base64Encode(ByteView(digest, sizeof digest));
}

std::string frame(uint8_t opcode, std::string_view payload) {
  std::string out;
  out += static_cast<char>(0x80 | opcode);
  if (payload.size() < 126) {
    out += static_cast<char>(payload.size());
  } else if (payload.size() <= 0xFFFF) {
    out += static_cast<char>(126);
    out += static_cast<char>(payload.size() >> 8);
    out += static_cast<char>(payload.size() & 0xFF);
  } else {
    out += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((payload.size() >> shift) & 0xFF);
  }
  out += payload;
  return out;
}

std::string closePayload(uint16_t code, const std::string& reason) {
  std::string p;
  p += static_cast<char>(code >> 8);
  p += static_cast<char>(code & 0xFF);
  return p + reason;
}

const char* reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 410: return "Gone";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

Task<std::optional<std::string>> readHead(net::Stream& s) {
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (head.size() > kMaxHead) co_return std::nullopt;
    uint8_t byte = 0;
    auto n = co_await s.readSome(std::span<uint8_t>(&byte, 1));
    if (!n) co_return std::nullopt;
    head += static_cast<char>(byte);
  }
  co_return head;
}

std::optional<WsTestServer::Request> parseHead(const std::string& head) {
  auto lines = split(head.substr(0, head.find("\r\n\r\n")), '\n');
  if (lines.empty()) return std::nullopt;
  auto first = split(trimSpace(lines[0]), ' ');
  if (first.size() < 3) return std::nullopt;
  WsTestServer::Request r{first[0], first[1], {}};
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = trimSpace(lines[i]);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    r.headers[toLower(line.substr(0, colon))] = std::string(trimSpace(line.substr(colon + 1)));
  }
  return r;
}

}  // namespace

// One accepted WebSocket. Frames go out through one writer task so they never interleave.
struct WsTestServer::Conn : std::enable_shared_from_this<Conn> {
  explicit Conn(std::unique_ptr<net::Stream> s) : stream(std::move(s)) {}
  std::unique_ptr<net::Stream> stream;
  std::deque<std::string> outbox;
  bool writing = false;
  bool closed = false;
  bool closeSent = false;

  void sendClose(std::string payload, asio::any_io_executor ex) {
    if (closeSent) return;
    closeSent = true;
    enqueue(frame(kClose, payload), ex);
  }

  void enqueue(std::string bytes, asio::any_io_executor ex) {
    if (closed) return;
    outbox.push_back(std::move(bytes));
    if (writing) return;
    writing = true;
    asio::co_spawn(ex, [self = shared_from_this()]() -> Task<void> {
      while (!self->outbox.empty() && !self->closed) {
        std::string next = std::move(self->outbox.front());
        self->outbox.pop_front();
        if (co_await self->stream->write(asBytes(next))) self->shut();
      }
      self->writing = false;
    }, asio::detached);
  }

  void shut() {
    closed = true;
    stream->close();
  }
};

WsTestServer::WsTestServer(asio::any_io_executor executor)
    : executor_(executor), acceptor_(executor) {
  asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  acceptor_.open(ep.protocol());
  acceptor_.set_option(asio::ip::tcp::acceptor::reuse_address(true));
  acceptor_.bind(ep);
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
  asio::co_spawn(executor_, acceptLoop(), asio::detached);
}

WsTestServer::~WsTestServer() { stop(); }

std::string WsTestServer::baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

void WsTestServer::stop() {
  life_.cancel();
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  for (auto& weak : conns_) {
    if (auto c = weak.lock()) c->shut();
  }
}

std::shared_ptr<WsTestServer::Conn> WsTestServer::newest() {
  for (auto it = conns_.rbegin(); it != conns_.rend(); ++it) {
    if (auto c = it->lock(); c && !c->closed) return c;
  }
  return nullptr;
}

void WsTestServer::sendText(const std::string& text) {
  if (auto c = newest()) c->enqueue(frame(kText, text), executor_);
}

void WsTestServer::sendBinary(const std::string& data) {
  if (auto c = newest()) c->enqueue(frame(kBinary, data), executor_);
}

void WsTestServer::close(uint16_t code, const std::string& reason) {
  if (auto c = newest()) c->sendClose(closePayload(code, reason), executor_);
}

void WsTestServer::drop() {
  if (auto c = newest()) c->shut();
}

Task<void> WsTestServer::acceptLoop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(executor_, serve(std::make_unique<net::TcpStream>(std::move(socket))),
                   asio::detached);
  }
}

Task<void> WsTestServer::serve(std::unique_ptr<net::Stream> stream) {
  auto head = co_await readHead(*stream);
  if (!head) co_return;
  auto request = parseHead(*head);
  if (!request) co_return;
  auto answer = [&](int status, const std::string& body) -> Task<void> {
    std::string text = fmt::format("HTTP/1.1 {} {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                                   status, reasonPhrase(status), body.size(), body);
    (void)co_await stream->write(asBytes(text));
    stream->close();
  };
  if (!equalFold(request->headers["upgrade"], "websocket")) {
    plainRequests.push_back(*request);
    Answer a = http ? http(*request) : Answer{};
    co_await answer(a.status, a.body);
    co_return;
  }
  upgrades.push_back(*request);
  if (refuseStatus != 0) {
    co_await answer(refuseStatus, "refused\n");
    co_return;
  }
  std::string accept = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Accept: " + acceptKey(request->headers["sec-websocket-key"]) + "\r\n\r\n";
  if (co_await stream->write(asBytes(accept))) co_return;

  auto conn = std::make_shared<Conn>(std::move(stream));
  conns_.push_back(conn);
  int number = ++accepted;
  if (greet) {
    for (auto& m : greet(number)) conn->enqueue(frame(kText, m), executor_);
  }
  if (closeAfter) {
    asio::co_spawn(executor_, [conn, delay = *closeAfter, life = life_, ex = executor_]() -> Task<void> {
      if (co_await sleepFor(life, delay)) co_return;
      conn->sendClose(closePayload(1000, "closing"), ex);
    }, asio::detached);
  }

  std::string message;
  uint8_t messageOp = kText;
  while (!conn->closed) {
    uint8_t h[2];
    if (co_await net::readFull(*conn->stream, h)) break;
    uint8_t op = h[0] & 0x0F;
    bool fin = h[0] & 0x80;
    uint64_t len = h[1] & 0x7F;
    if (len >= 126) {
      uint8_t ext[8];
      size_t n = len == 126 ? 2 : 8;
      if (co_await net::readFull(*conn->stream, std::span<uint8_t>(ext, n))) break;
      len = 0;
      for (size_t i = 0; i < n; ++i) len = len << 8 | ext[i];
    }
    if (len > kMaxFrame) break;
    uint8_t mask[4] = {};
    if (h[1] & 0x80) {
      if (co_await net::readFull(*conn->stream, mask)) break;
    }
    std::string payload(len, '\0');
    std::span<uint8_t> body(reinterpret_cast<uint8_t*>(payload.data()), payload.size());
    if (co_await net::readFull(*conn->stream, body)) break;
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);

    if (op == kPing) {
      if (answerPings) conn->enqueue(frame(kPong, payload), executor_);
    } else if (op == kClose) {
      uint16_t code = payload.size() >= 2 ? static_cast<uint16_t>(uint8_t(payload[0]) << 8 | uint8_t(payload[1])) : 1005;
      closeCodes.push_back(code);
      conn->sendClose(payload.substr(0, 2), executor_);
      break;
    } else if (op == kText || op == kBinary || op == kContinuation) {
      if (op != kContinuation) messageOp = op;
      message += payload;
      if (fin) {
        (messageOp == kText ? texts : binaries).push_back(std::move(message));
        message.clear();
      }
    }
  }
  // Let a queued close frame go out before the connection ends.
  for (int i = 0; i < 100 && conn->writing; ++i) {
    asio::steady_timer t(executor_, std::chrono::milliseconds(1));
    co_await t.async_wait(asio::use_awaitable);
  }
  conn->shut();
}

Task<bool> eventually(std::function<bool()> done, std::chrono::milliseconds limit) {
  auto end = timing::Clock::now() + limit;
  auto ex = co_await asio::this_coro::executor;
  while (!done()) {
    if (timing::Clock::now() > end) co_return false;
    asio::steady_timer t(ex, std::chrono::milliseconds(2));
    co_await t.async_wait(asio::use_awaitable);
  }
  co_return true;
}

}  // namespace dorv::testing
