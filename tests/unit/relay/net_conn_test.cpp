/*
 * Checks the byte stream that NetConn lays over a WebSocket, with a test server in the same
 * process as its peer. Each test runs one coroutine under runTask, gets its stream and server from
 * connect, and then plays the server's side by hand. Together they fix how messages and bytes map
 * onto each other in both directions, and which error a read ends with: kEOF for a clean end by
 * the peer, kClosed after a local close, kTimeout after a deadline.
 */
#include "net/net_conn.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "support/run_task.h"
#include "support/ws_test_server.h"

namespace dorv::net {
namespace {

using dorv::testing::eventually;
using dorv::testing::runTask;
using dorv::testing::WsTestServer;

// Predicates are named: g++ 12 destroys a lambda temporary inside a co_await twice.

// A NetConn to a fresh test server; the test drives the server's side.
struct Connected {
  std::unique_ptr<WsTestServer> server;
  std::unique_ptr<Stream> stream;
  // The stream is built on this context, while the dial uses one of its own. Cancelling it here
  // still reaches the stream after connect has returned the struct.
  Context ctx = Context::background().withCancel();
};

Task<Connected> connect(asio::any_io_executor ex) {
  Connected c;
  c.server = std::make_unique<WsTestServer>(ex);
  // Drops the four characters of "http" and puts "ws" in their place, so the rest of the base URL,
  // host and port, stays as it is.
  std::string url = "ws" + c.server->baseUrl().substr(4) + "/v1/stream";
  Context dialCtx = Context::background();
  WsDialOptions options;
  auto dialed = co_await dialWebSocket(dialCtx, url, options);
  EXPECT_TRUE(dialed.ws) << dialed.err.message();
  // After a failed dial the stream stays null and only an EXPECT has fired, so each test asserts
  // on c.stream before it uses it.
  if (dialed.ws) c.stream = NetConn(ex, c.ctx, std::shared_ptr<WebSocket>(std::move(dialed.ws)));
  co_return c;
}

TEST(NetConn, ReadsAcrossMessageBoundariesAndWritesBinaryMessages) {
  runTask([](asio::any_io_executor ex) -> Task<void> {
    auto c = co_await connect(ex);
    CO_ASSERT_TRUE(c.stream);
    // The test sends from the server's side next, so it first waits until the server has counted
    // the connection.
    std::function<bool()> accepted = [&] { return c.server->accepted == 1; };
    co_await eventually(accepted);
    c.server->sendBinary("hel");
    c.server->sendBinary("lo wor");
    c.server->sendBinary("ld");
    Bytes got(11);
    // readFull returns an error, so false means success. The 11 bytes come from three messages of
    // 3, 6 and 2 bytes, whose borders must not show in the stream.
    EXPECT_FALSE(co_await readFull(*c.stream, got));
    EXPECT_EQ(asText(got), "hello world");

    // Small reads take a message apart.
    c.server->sendBinary("abcdef");
    Bytes part(4);
    auto n = co_await c.stream->readSome(part);
    CO_ASSERT_TRUE(n);
    // Only four of the six bytes fit into the buffer; one read never has to take a whole message.
    EXPECT_EQ(asText(ByteView(part).first(*n)), "abcd");

    EXPECT_FALSE(co_await c.stream->write(asBytes("up")));
    // A write larger than what the peer accepts per message goes out in several messages.
    std::string big(kNetConnReadLimit + 10, 'x');
    EXPECT_FALSE(co_await c.stream->write(asBytes(big)));
    // Three messages in all: "up", then the big write split into one of exactly kNetConnReadLimit
    // bytes and one with the remaining 10.
    std::function<bool()> allArrived = [&] { return c.server->binaries.size() == 3; };
    co_await eventually(allArrived);
    CO_ASSERT_TRUE(c.server->binaries.size() == 3);
    EXPECT_EQ(c.server->binaries[0], "up");
    EXPECT_EQ(c.server->binaries[1].size(), kNetConnReadLimit);
    EXPECT_EQ(c.server->binaries[2].size(), 10u);
    EXPECT_TRUE(c.server->texts.empty());
    c.stream->close();
  });
}

// How the peer ends the connection decides whether the stream ends cleanly.
TEST(NetConn, PeerClosure) {
  struct Case {
    const char* name;
    std::function<void(WsTestServer&)> end;
    // True where the read must end with kEOF. False still demands an error, just not that one, so
    // that a broken connection can't pass for complete data.
    bool eof;
  };
  const Case cases[] = {
      {"normal closure", [](WsTestServer& s) { s.close(1000); }, true},
      {"going away", [](WsTestServer& s) { s.close(1001); }, true},
      {"internal error", [](WsTestServer& s) { s.close(1011, "boom"); }, false},
      {"dropped", [](WsTestServer& s) { s.drop(); }, false},
      {"text message", [](WsTestServer& s) { s.sendText("{}"); }, false},
      {"message over 1 MiB", [](WsTestServer& s) { s.sendBinary(std::string(kNetConnReadLimit + 1, 'x')); },
       false},
  };
  for (const auto& tc : cases) {
    runTask([&](asio::any_io_executor ex) -> Task<void> {
      auto c = co_await connect(ex);
      CO_ASSERT_TRUE(c.stream);
      std::function<bool()> accepted = [&] { return c.server->accepted == 1; };
    co_await eventually(accepted);
      c.server->sendBinary("data");
      Bytes got(4);
      // Takes the data out first, so that the next read meets nothing but the ending under test.
      EXPECT_FALSE(co_await readFull(*c.stream, got)) << tc.name;
      tc.end(*c.server);
      Bytes more(1);
      auto r = co_await c.stream->readSome(more);
      CO_ASSERT_FALSE(r);
      EXPECT_EQ(r.error().is(kEOF), tc.eof) << tc.name << ": " << r.error().message();
      // Ended for good.
      EXPECT_FALSE(co_await c.stream->readSome(more)) << tc.name;
    });
  }
}

TEST(NetConn, CloseSendsNormalClosureAndEndsPendingRead) {
  runTask([](asio::any_io_executor ex) -> Task<void> {
    auto c = co_await connect(ex);
    CO_ASSERT_TRUE(c.stream);
    std::function<bool()> accepted = [&] { return c.server->accepted == 1; };
    co_await eventually(accepted);
    auto closeSoon = [&]() -> Task<void> {
      Context never = Context::background();
      // The 20 ms let the read below start and wait, so that close() meets a pending read and not
      // one that begins afterwards.
      EXPECT_FALSE(co_await sleepFor(never, std::chrono::milliseconds(20)));
      c.stream->close();
    };
    using namespace asio::experimental::awaitable_operators;
    Bytes buf(1);
    // && finishes only when both tasks have, so the test would hang if close() left the read
    // waiting. closeSoon returns nothing, which leaves the read's result as the only value.
    auto read = co_await (c.stream->readSome(buf) && closeSoon());
    CO_ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().is(kClosed)) << read.error().message();
    std::function<bool()> closeArrived = [&] { return c.server->closeCodes.size() == 1; };
    EXPECT_TRUE(co_await eventually(closeArrived));
    EXPECT_EQ(c.server->closeCodes, std::vector<uint16_t>{1000});
    // write returns its error directly, and after a local close that is kClosed, the same as for
    // the interrupted read.
    EXPECT_TRUE((co_await c.stream->write(asBytes("x"))).is(kClosed));
  });
}

TEST(NetConn, EndingTheContextDropsTheConnection) {
  runTask([](asio::any_io_executor ex) -> Task<void> {
    auto c = co_await connect(ex);
    CO_ASSERT_TRUE(c.stream);
    std::function<bool()> accepted = [&] { return c.server->accepted == 1; };
    co_await eventually(accepted);
    c.ctx.cancel();
    Bytes buf(1);
    auto r = co_await c.stream->readSome(buf);
    CO_ASSERT_FALSE(r);
    // Giving up on our own side must not look like the peer's clean end.
    EXPECT_FALSE(r.error().is(kEOF));
    EXPECT_TRUE(co_await c.stream->write(asBytes("x")));
  });
}

TEST(NetConn, ReadDeadlineTimesOut) {
  runTask([](asio::any_io_executor ex) -> Task<void> {
    auto c = co_await connect(ex);
    CO_ASSERT_TRUE(c.stream);
    // The server never sends here, so nothing but this deadline can end the read.
    c.stream->setReadDeadline(timing::Clock::now() + std::chrono::milliseconds(30));
    Bytes buf(1);
    auto r = co_await c.stream->readSome(buf);
    CO_ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(kTimeout)) << r.error().message();
  });
}

}  // namespace
}  // namespace dorv::net
