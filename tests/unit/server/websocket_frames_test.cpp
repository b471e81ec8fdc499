// The server's own WebSocket framing: the codec on its own, then conversations with a raw
// client that writes frames byte by byte, so that faults no library client would make can be
// sent.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <mutex>
#include <thread>
#include <netinet/in.h>

#include "base/strings.h"
#include "net/server/ws_frame.h"
#include "support/server_thread.h"
#include "support/test_client.h"

namespace dorv::net::server {
namespace {

using frame::Opcode;

// Codec.

std::string clientFrame(uint8_t first, std::string_view payload, bool masked = true) {
  // The caller passes the whole first byte, final flag and reserved bits included, so that illegal
  // frames can be built as easily as legal ones. The length then takes the shortest of three
  // forms: up to 125 in the second byte itself, up to 65535 in two more bytes, and anything larger
  // in eight.
  std::string out(1, static_cast<char>(first));
  uint8_t maskBit = masked ? 0x80 : 0;
  if (payload.size() < 126) {
    out += static_cast<char>(maskBit | payload.size());
  } else if (payload.size() <= 0xFFFF) {
    out += static_cast<char>(maskBit | 126);
    // High byte first: a length of 300, 0x012C, follows the marker 126 as 01 2C.
    for (int shift : {8, 0}) out += static_cast<char>((payload.size() >> shift) & 0xFF);
  } else {
    out += static_cast<char>(maskBit | 127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((payload.size() >> shift) & 0xFF);
  }
  // An unmasked frame has no key either, so the payload follows the length directly.
  if (!masked) return out + std::string(payload);
  // Any key would do, as it travels with the frame; a fixed one makes the bytes the same in each
  // run.
  const uint8_t key[4] = {0x37, 0xfa, 0x21, 0x3d};
  out.append(reinterpret_cast<const char*>(key), 4);
  for (size_t i = 0; i < payload.size(); ++i) out += static_cast<char>(payload[i] ^ key[i % 4]);
  return out;
}

// Builds a frame's first byte: the top bit marks the last fragment of a message, the low bits hold
// the opcode. A complete text frame is 0x81, an opening fragment of one 0x01.
uint8_t first(Opcode op, bool fin = true) { return (fin ? 0x80 : 0) | static_cast<uint8_t>(op); }

TEST(WsFrame, ParsesClientHeadersOfEveryLengthFormOnlyWhenComplete) {
  // Both sides of each border between the length forms, and one length that does not fit into 32
  // bits.
  for (size_t length : {size_t(0), size_t(125), size_t(126), size_t(65535), size_t(65536), size_t(1) << 33}) {
    // No 8 GiB are allocated for the largest length: 70000 bytes already need the eight-byte form,
    // so only the length field has to be overwritten.
    std::string payload(std::min<size_t>(length, 70000), 'p');
    std::string wire = clientFrame(first(Opcode::kBinary), payload);
    // The 64-bit form of a length larger than the payload given: patch the length field.
    if (length > payload.size()) {
      for (int i = 0; i < 8; ++i) wire[2 + i] = static_cast<char>((length >> (56 - 8 * i)) & 0xFF);
    }
    // Two fixed bytes, the extra length bytes and four for the key: 6 for a length of 125, 8 for
    // 126 and 14 for 65536.
    size_t headerSize = 2 + (length < 126 ? 0 : length <= 0xFFFF ? 2 : 8) + 4;
    frame::Header h;
    // Any prefix, even one that lacks just the last byte of the key, must be reported as
    // incomplete, because headers can arrive in pieces.
    for (size_t cut = 0; cut < headerSize; ++cut) {
      EXPECT_FALSE(frame::parseHeader(std::string_view(wire).substr(0, cut), h)) << length << " cut " << cut;
    }
    ASSERT_TRUE(frame::parseHeader(wire, h)) << length;
    // The payload need not be there yet: for the largest length only 70000 bytes follow the
    // header.
    EXPECT_EQ(h.length, length);
    EXPECT_EQ(h.size, headerSize);
    EXPECT_TRUE(h.fin && h.masked);
    EXPECT_EQ(h.opcode, Opcode::kBinary);
    // Null means no fault. The second argument says whether a fragmented message is open.
    EXPECT_EQ(frame::fault(h, false), nullptr);
  }
}

TEST(WsFrame, ServerHeadersReadBackAndUnmaskingMatchesBytewiseXorWholeOrInPieces) {
  for (uint64_t length : {0ull, 125ull, 126ull, 65535ull, 65536ull, 1ull << 40}) {
    uint8_t header[frame::kMaxServerHeaderBytes];
    // Written by one half of the codec and read back by the other. Server frames carry no mask, so
    // they have no key and their header is four bytes shorter.
    size_t size = frame::writeHeader(header, Opcode::kText, length);
    frame::Header h;
    ASSERT_TRUE(frame::parseHeader(std::string_view(reinterpret_cast<char*>(header), size), h));
    EXPECT_EQ(h.length, length);
    EXPECT_EQ(h.size, size);
    EXPECT_FALSE(h.masked);
  }
  const std::array<uint8_t, 4> key{1, 2, 3, 250};
  // Sizes around 8 and odd leftovers would expose an unmask that works in whole words and gets the
  // last bytes wrong.
  for (size_t size : {0, 1, 7, 8, 9, 31, 64, 1001}) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 7);
    std::string expected = data;
    for (size_t i = 0; i < size; ++i) expected[i] = static_cast<char>(expected[i] ^ key[i % 4]);
    std::string whole = data;
    frame::unmask(whole.data(), whole.size(), key);
    EXPECT_EQ(whole, expected) << size;
    // In pieces, as they arrive: each piece knows where it sits in the payload.
    for (size_t cut = 0; cut <= size; cut += 3) {
      std::string pieces = data;
      frame::unmask(pieces.data(), cut, key, 0);
      // The last argument is the piece's offset in the payload. Starting again at 0 would pick the
      // wrong key byte after any cut that is not a multiple of 4.
      frame::unmask(pieces.data() + cut, size - cut, key, cut);
      EXPECT_EQ(pieces, expected) << size << " cut " << cut;
    }
  }
}

TEST(WsFrame, FaultsOfClientFrames) {
  struct Case {
    std::string wire;
    // Whether a fragmented message is open when the frame arrives. The same continuation frame is
    // a fault without one and correct within one.
    bool inMessage;
    bool faulty;
  } cases[] = {
      {clientFrame(first(Opcode::kText), "hi"), false, false},
      {clientFrame(first(Opcode::kText), "hi", false), false, true},  // not masked
      {clientFrame(0x80 | 0x40 | 0x1, "hi"), false, true},            // reserved bit
      {clientFrame(first(Opcode::kContinuation), "hi"), false, true},
      {clientFrame(first(Opcode::kContinuation), "hi"), true, false},
      {clientFrame(first(Opcode::kBinary), "hi"), true, true},  // new message inside one
      {clientFrame(first(Opcode::kPing), "hi"), true, false},   // control between fragments
      {clientFrame(first(Opcode::kPing, false), "hi"), false, true},
      {clientFrame(first(Opcode::kPing), std::string(126, 'x')), false, true},
      {clientFrame(0x83, "hi"), false, true},  // unknown opcode
  };
  for (const auto& c : cases) {
    frame::Header h;
    // Parsing succeeds for the faulty frames too; judging the header is left to fault().
    ASSERT_TRUE(frame::parseHeader(c.wire, h));
    EXPECT_EQ(frame::fault(h, c.inMessage) != nullptr, c.faulty) << quote(c.wire.substr(0, 2));
  }
}

TEST(WsFrame, ClosePayloads) {
  // Code 0 stands for a close without a code, and then the reason is dropped as well.
  EXPECT_EQ(frame::closePayload(0, "ignored"), "");
  // 1001 is 0x03E9, high byte first, and the reason follows. The literal is split because the b of
  // "bye" is a hex digit and would be read as part of the escape.
  EXPECT_EQ(frame::closePayload(1001, "bye"), std::string("\x03\xe9" "bye", 5));
  // A long reason is cut to fit a control frame without splitting a character.
  std::string longReason(200, 'a');
  // A control payload holds 125 bytes, which leaves 123 for the reason after the code. This
  // two-byte character sits at positions 122 and 123, so a plain cut would keep its first half;
  // the whole character has to go.
  longReason[122] = '\xc3';
  longReason[123] = '\xa9';
  std::string cut = frame::closePayload(1000, longReason);
  EXPECT_LE(cut.size(), frame::kMaxControlPayload);
  // Skips the two bytes of the code, which are not text.
  EXPECT_TRUE(isValidUtf8(cut.substr(2)));

  struct Case {
    std::string payload;
    bool valid;
    uint16_t code;
  } cases[] = {
      {"", true, 0},
      {std::string("\x03\xe8", 2), true, 1000},
      {std::string("\x0f\xa1" "why", 5), true, 4001},
      {std::string("\x03", 1), false, 0},
      {std::string("\x03\xed", 2), false, 1005},  // may not be sent
      {std::string("\x03\xee", 2), false, 1006},
      {std::string("\x03\xe8\xff", 3), false, 1000},  // reason not UTF-8
      {std::string("\x00\x10", 2), false, 16},
  };
  for (const auto& c : cases) {
    // No case expects 99, so the comparison shows that the code is set each time, also when the
    // payload is invalid: 1005 is reported along with false.
    uint16_t code = 99;
    EXPECT_EQ(frame::parseClosePayload(c.payload, code), c.valid) << quote(c.payload);
    EXPECT_EQ(code, c.code) << quote(c.payload);
  }
}

// Conversations.

// A client that speaks WebSocket by hand over a blocking socket; reads give up after 2 s.
class RawWsClient {
 public:
  // Any failure just leaves upgraded() false, which the tests assert before they go on.
  RawWsClient(uint16_t port, const std::string& path) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    timeval tv{2, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
         "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
         "Sec-WebSocket-Version: 13\r\n\r\n");
    // The answer may arrive in pieces, so this reads on until the blank line after the headers, or
    // until the connection ends or times out.
    while (in_.find("\r\n\r\n") == std::string::npos && fill()) {
    }
    size_t end = in_.find("\r\n\r\n");
    // The status line alone decides; the server's other headers are not looked at.
    upgraded_ = end != std::string::npos && in_.starts_with("HTTP/1.1 101");
    // Removes only the HTTP answer. Bytes behind it may already be the first frame and stay for
    // read().
    if (end != std::string::npos) in_.erase(0, end + 4);
  }
  ~RawWsClient() { ::close(fd_); }

  bool upgraded() const { return upgraded_; }
  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      // The kernel may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to
      // a closed connection into an error, where SIGPIPE would kill the test process.
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      // Not reported, because the server may hang up while an oversize frame is still being sent.
      // What the server did is seen in the reads.
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }

  struct Frame {
    Opcode opcode;
    std::string payload;
  };
  // The next frame from the server; none when the connection ends or stays silent.
  std::optional<Frame> read() {
    frame::Header h;
    // in_ gathers bytes across calls: an incomplete frame stays there, and several frames from one
    // recv are handed out one by one.
    while (!frame::parseHeader(in_, h)) {
      if (!fill()) return std::nullopt;
    }
    while (in_.size() < h.size + h.length) {
      if (!fill()) return std::nullopt;
    }
    // Server frames are not masked, so the payload can be taken as it stands.
    Frame f{h.opcode, in_.substr(h.size, h.length)};
    in_.erase(0, h.size + h.length);
    return f;
  }
  // True when the server ends the connection (after any frames still unread) within 2 s.
  bool hungUp() {
    // Close and ping frames still in the buffer are thrown away until no frame is left.
    while (read()) {
    }
    return ended_;
  }

 private:
  bool fill() {
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      // Tells the end of the connection from the 2 s time-out, which also makes recv fail but
      // leaves ended_ false.
      ended_ = n == 0 || errno == ECONNRESET;
      return false;
    }
    in_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool upgraded_ = false;
  bool ended_ = false;
  std::string in_;
};

// Echoes every message; records how each handler's reading ended.
struct EchoServer {
  // The router's handler captures this, so the object must stay where it is while the server runs.
  explicit EchoServer(ServerOptions options = {}) : thread(router(), options) {}

  std::shared_ptr<Router> router() {
    auto r = std::make_shared<Router>();
    r->websocket("/echo", [this](Request&, Upgrade& up) -> Task<void> {
      auto ws = co_await up.accept();
      if (!ws) co_return;
      (*ws)->setReadLimit(1 << 20);
      WsMessage m;
      for (;;) {
        // Only an ending by read is recorded, with its error text; a handler that stops at a
        // failed send leaves no entry.
        if (Error err = co_await (*ws)->read(m)) {
          std::lock_guard lock(mutex);
          endings.push_back(err.message());
          co_return;
        }
        if (co_await (*ws)->send(m.data, m.binary)) co_return;
      }
    });
    return r;
  }
  // How the handlers' reading ended, once `count` have (or 2 s have passed).
  std::vector<std::string> ended(size_t count) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (;;) {
      {
        std::lock_guard lock(mutex);
        // Returns a copy made under the lock. After the time-out it may hold fewer than count
        // entries, so callers compare what they get.
        if (endings.size() >= count || std::chrono::steady_clock::now() > until) return endings;
      }
      // Sleeps with the lock released, so that handlers can add their entries.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // Guards endings, which handlers fill on the server's side while the test reads it.
  std::mutex mutex;
  std::vector<std::string> endings;
  // Declared last, so it starts after the mutex and the list exist and is destroyed before them.
  // Handlers that end during shutdown still find both.
  testing::ServerThread thread;
};

TEST(ServerWebSocket, ReassemblesFragmentsAndAnswersPingsBetweenThem) {
  EchoServer server;
  RawWsClient c(server.thread.port(), "/echo");
  ASSERT_TRUE(c.upgraded());
  // Everything in one write: the server must take the frames apart from one buffer.
  c.send(clientFrame(first(Opcode::kText, false), "hel") + clientFrame(first(Opcode::kPing), "are you there") +
         clientFrame(first(Opcode::kContinuation), "lo") + clientFrame(first(Opcode::kBinary), "\x01\x02") +
         clientFrame(first(Opcode::kText), ""));
  // The pong comes first although the text message began earlier: that message is complete only
  // with the continuation frame behind the ping.
  auto pong = c.read();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->opcode, Opcode::kPong);
  EXPECT_EQ(pong->payload, "are you there");
  struct Expected {
    Opcode opcode;
    std::string payload;
  } expected[] = {{Opcode::kText, "hello"}, {Opcode::kBinary, "\x01\x02"}, {Opcode::kText, ""}};
  // The empty text message must come back as a message of its own.
  for (const auto& e : expected) {
    auto f = c.read();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->opcode, e.opcode);
    EXPECT_EQ(f->payload, e.payload);
  }
}

TEST(ServerWebSocket, CarriesMessagesOfEverySizeIntact) {
  // All sizes pass over one connection, so a byte left over from one message would spoil the next.
  EchoServer server;
  auto ws = testing::WsClient::dial(server.thread.port(), "/echo");
  ASSERT_NE(ws, nullptr);
  // Around the server's 16 KiB read buffer and the three length forms.
  for (size_t size : {0, 1, 125, 126, 16383, 16384, 16385, 65535, 65536, 300001, 1 << 20}) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131) >> 3);
    ASSERT_TRUE(ws->sendBinary(data)) << size;
    auto back = ws->read();
    ASSERT_TRUE(back) << size;
    // Compared as a bool, so that a failure does not print up to 1 MiB of bytes.
    EXPECT_TRUE(back->data == data) << size;
  }
}

TEST(ServerWebSocket, ClosesWithTheRightCodeOnFaultyFrames) {
  EchoServer server;
  struct Case {
    std::string what;
    std::string wire;
    uint16_t code;
  } cases[] = {
      {"unmasked", clientFrame(first(Opcode::kText), "hi", false), kCloseProtocolError},
      {"reserved bit", clientFrame(0xC1, "hi"), kCloseProtocolError},
      {"stray continuation", clientFrame(first(Opcode::kContinuation), "hi"), kCloseProtocolError},
      {"long ping", clientFrame(first(Opcode::kPing), std::string(126, 'x')), kCloseProtocolError},
      {"unknown opcode", clientFrame(0x83, "hi"), kCloseProtocolError},
      {"one-byte close", clientFrame(first(Opcode::kClose), "\x03"), kCloseProtocolError},
      {"text not UTF-8", clientFrame(first(Opcode::kText), "a\xff"), kCloseInvalidPayload},
      {"too big", clientFrame(first(Opcode::kBinary), std::string((1 << 20) + 1, 'b')), kCloseTooBig},
  };
  for (const auto& c : cases) {
    // A fresh connection for each case, because the fault ends it.
    RawWsClient client(server.thread.port(), "/echo");
    ASSERT_TRUE(client.upgraded());
    // The oversize case is one byte above the handler's limit.
    client.send(c.wire);
    auto f = client.read();
    ASSERT_TRUE(f) << c.what;
    EXPECT_EQ(f->opcode, Opcode::kClose) << c.what;
    uint16_t code = 0;
    // The result is ignored here, since only the code matters and a missing one would leave 0.
    frame::parseClosePayload(f->payload, code);
    EXPECT_EQ(code, c.code) << c.what;
    // The client never answers with a close frame of its own; the server must hang up all the
    // same.
    EXPECT_TRUE(client.hungUp()) << c.what;
  }
}

TEST(ServerWebSocket, AnswersACloseAndHangsUp) {
  EchoServer server;
  RawWsClient c(server.thread.port(), "/echo");
  ASSERT_TRUE(c.upgraded());
  // 4001 is 0x0FA1. The literal is split because the d of "done" is a hex digit.
  c.send(clientFrame(first(Opcode::kClose), std::string("\x0f\xa1" "done", 6)));
  auto f = c.read();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->opcode, Opcode::kClose);
  // The code is sent back without the reason.
  EXPECT_EQ(f->payload, std::string("\x0f\xa1", 2));
  EXPECT_TRUE(c.hungUp());
}

TEST(ServerWebSocket, PingsASilentPeerAndDropsItWhenThePingGoesUnanswered) {
  ServerOptions options;
  options.wsIdleTimeout = std::chrono::milliseconds(400);
  EchoServer server(options);

  RawWsClient silent(server.thread.port(), "/echo");
  ASSERT_TRUE(silent.upgraded());
  // Nothing was sent after the handshake, so the idle time-out is what brings this ping.
  auto ping = silent.read();
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->opcode, Opcode::kPing);
  // The ping is left unanswered on purpose.
  EXPECT_TRUE(silent.hungUp());
  // The handler's pending read must fail with the time-out and not keep waiting for the lost peer.
  EXPECT_EQ(server.ended(1), std::vector<std::string>{"websocket: i/o timeout"});

  RawWsClient answering(server.thread.port(), "/echo");
  ASSERT_TRUE(answering.upgraded());
  // Answers three pings in a row: the connection outlives the idle time-out many times.
  for (int i = 0; i < 3; ++i) {
    auto next = answering.read();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->opcode, Opcode::kPing);
    // The pong carries the payload of the ping, and it has to count as activity or the connection
    // would be dropped as before.
    answering.send(clientFrame(first(Opcode::kPong), next->payload));
  }
  answering.send(clientFrame(first(Opcode::kText), "still here"));
  auto echo = answering.read();
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->payload, "still here");
  // One ending is already there, so this returns at once; it is still the silent client's, as the
  // answering connection lives on.
  EXPECT_EQ(server.ended(1).size(), 1u);
}

}  // namespace
}  // namespace dorv::net::server
