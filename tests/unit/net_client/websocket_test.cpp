/*
 * Drives the WebSocket client against a test server on loopback. Each test body is a coroutine run
 * by runTask, and the server is built on the executor handed to it, so client and server take
 * turns on it. A dial returns the socket, an error and an HTTP status together, and the tests
 * check which of them are set. What the client sees is checked right after each await, while what
 * the server recorded is polled with eventually, because it can arrive after the client's call has
 * finished. Errors convert to bool, so EXPECT_FALSE on a write, ping or close means that it
 * succeeded.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "net/websocket.h"
#include "support/run_task.h"
#include "support/test_certificate.h"
#include "support/ws_test_server.h"

namespace dorv::net {
namespace {

using testing::eventually;
using testing::runTask;
using testing::TestCertificate;
using testing::WsTestServer;
using namespace std::chrono_literals;

// Returns the address without a trailing slash, so callers append a path that starts with one. The
// port is read from the running server, which keeps the tests free of a fixed port.
std::string wsBase(const WsTestServer& server) {
  return "ws://127.0.0.1:" + std::to_string(server.port());
}

// g++ 12 mishandles braced temporaries passed by value to a coroutine, so options and
// requests are always named.
Task<std::unique_ptr<WebSocket>> connect(WsTestServer& server, WsDialOptions options) {
  // The query is part of the path so that the header test can compare the whole upgrade target,
  // "/v1/x?a=1".
  std::string url = wsBase(server) + "/v1/x?a=1";
  auto d = co_await dialWebSocket(Context::background().withTimeout(5s), url, std::move(options));
  // A failed dial is recorded but does not stop the helper: the socket pointer is handed back as
  // it is, so callers check it before use.
  EXPECT_FALSE(d.err) << d.err.message();
  co_return std::move(d.ws);
}

TEST(WebSocket, CarriesHeadersTextAndBinaryBothWays) {
  runTask([](auto ex) -> Task<void> {
    WsTestServer server(ex);
    const std::string big(70000, 'b');  // longer than one frame header form and one fragment
    // The two greetings differ in size, and the reads below expect them in vector order.
    server.greet = [&](int) { return std::vector<std::string>{"from server", big}; };
    WsDialOptions options;
    options.headers = {{"Authorization", "Bearer t0k"}};
    auto ws = co_await connect(server, options);
    // The CO_ASSERT macros take the place of gtest's ASSERT ones, whose plain return is not
    // allowed inside a coroutine.
    CO_ASSERT_TRUE(ws);
    auto ctx = Context::background().withTimeout(5s);
    auto first = co_await ws->read(ctx);
    CO_ASSERT_TRUE(first);
    EXPECT_TRUE(first->text);
    EXPECT_EQ(first->data, "from server");
    auto second = co_await ws->read(ctx);
    CO_ASSERT_TRUE(second);
    EXPECT_EQ(second->data.size(), big.size());
    // The explicit length is needed because the first byte is NUL; built from the pointer alone,
    // the string would be empty.
    server.sendBinary(std::string("\x00\x01\x02", 3));
    auto third = co_await ws->read(ctx);
    CO_ASSERT_TRUE(third);
    EXPECT_FALSE(third->text);
    EXPECT_EQ(third->data, std::string("\x00\x01\x02", 3));

    EXPECT_FALSE(co_await ws->writeText(ctx, "hello"));
    const std::string payload(10000, 'p');
    EXPECT_FALSE(co_await ws->writeBinary(ctx, asBytes(payload)));
    // A finished write does not mean that the server has handled the message yet. Waiting for the
    // binary one is enough for both, since the text was written before it on the same connection.
    EXPECT_TRUE(co_await eventually([&] { return !server.binaries.empty(); }));
    EXPECT_EQ(server.texts, std::vector<std::string>{"hello"});
    EXPECT_EQ(server.binaries.at(0), payload);
    // The size is asserted first because the next lines index element 0.
    CO_ASSERT_TRUE(server.upgrades.size() == 1u);
    EXPECT_EQ(server.upgrades[0].target, "/v1/x?a=1");
    // The header went out as "Authorization" and is looked up here in lower case.
    EXPECT_EQ(server.upgrades[0].headers["authorization"], "Bearer t0k");
    server.stop();
  });
}

// Two writes overlap on one socket, and each message must arrive unbroken. If their frames were
// mixed, a received text would hold both letters and equal neither a nor b. The order of arrival
// is left open.
TEST(WebSocket, ConcurrentWritersSendWholeMessages) {
  runTask([](auto ex) -> Task<void> {
    WsTestServer server(ex);
    WsDialOptions none;
    auto ws = co_await connect(server, std::move(none));
    CO_ASSERT_TRUE(ws);
    auto ctx = Context::background().withTimeout(5s);
    using namespace asio::experimental::awaitable_operators;
    const std::string a(20000, 'a'), b(20000, 'b');
    // Calling writeText only creates the coroutine. Neither write starts until the joined await
    // below, which runs both at once and resumes when both have ended.
    auto first = ws->writeText(ctx, a);
    auto second = ws->writeText(ctx, b);
    co_await (std::move(first) && std::move(second));
    EXPECT_TRUE(co_await eventually([&] { return server.texts.size() == 2; }));
    for (const auto& t : server.texts) EXPECT_TRUE(t == a || t == b);
    server.stop();
  });
}

TEST(WebSocket, RefusedUpgradeReportsTheStatus) {
  runTask([](auto ex) -> Task<void> {
    WsTestServer server(ex);
    // One server serves the three rounds; the status is changed before each dial. A refusal must
    // give no socket, an error, and the server's own status, for example 401.
    for (int status : {401, 410, 503}) {
      server.refuseStatus = status;
      WsDialOptions none;
      auto d = co_await dialWebSocket(Context::background().withTimeout(5s), wsBase(server) + "/", std::move(none));
      EXPECT_FALSE(d.ws);
      EXPECT_TRUE(d.err);
      EXPECT_EQ(d.status, status);
    }
    server.stop();
  });
}

TEST(WebSocket, DialFailureHasNoStatus) {
  runTask([](auto ex) -> Task<void> {
    uint16_t port;
    {
      // Starting and stopping a server yields a port number that was in use a moment ago and now
      // has no listener, so the connection fails before there is an HTTP answer. That is why the
      // status below is 0.
      WsTestServer gone(ex);
      port = gone.port();
      gone.stop();
    }
    WsDialOptions none;
    auto d = co_await dialWebSocket(Context::background().withTimeout(5s),
                                    "ws://127.0.0.1:" + std::to_string(port) + "/", std::move(none));
    EXPECT_TRUE(d.err);
    EXPECT_EQ(d.status, 0);
    WsDialOptions alsoNone;
    // The http scheme is not one for WebSockets. This context has no deadline, so the dial has to
    // come back with its error by itself.
    auto bad = co_await dialWebSocket(Context::background(), "http://127.0.0.1:1/", std::move(alsoNone));
    EXPECT_TRUE(bad.err);
  });
}

TEST(WebSocket, OversizedMessageFailsTheReadAndClosesWith1009) {
  runTask([](auto ex) -> Task<void> {
    WsTestServer server(ex);
    server.greet = [](int) { return std::vector<std::string>{std::string(2000, 'x')}; };
    WsDialOptions none;
    auto ws = co_await connect(server, std::move(none));
    CO_ASSERT_TRUE(ws);
    // The limit must be in place before the first read. The greeting has 2000 bytes against a
    // limit of 1000, so the read returns an error instead of a shortened message.
    ws->setReadLimit(1000);
    auto m = co_await ws->read(Context::background().withTimeout(5s));
    CO_ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().is(kMessageTooBig)) << m.error().message();
    EXPECT_TRUE(co_await eventually([&] { return !server.closeCodes.empty(); }));
    // Comparing the whole vector also shows that the close was recorded once.
    EXPECT_EQ(server.closeCodes, std::vector<uint16_t>{1009});
    server.stop();
  });
}

TEST(WebSocket, CloseCodesTravelBothWays) {
  runTask([](auto ex) -> Task<void> {
    WsTestServer server(ex);
    WsDialOptions none;
    auto ws = co_await connect(server, std::move(none));
    CO_ASSERT_TRUE(ws);
    server.close(4001, "bye");
    // The server's close reaches the client through a read, which fails with kWebSocketClosed. The
    // code itself is then taken from the socket, not from the error.
    auto m = co_await ws->read(Context::background().withTimeout(5s));
    CO_ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().is(kWebSocketClosed)) << m.error().message();
    EXPECT_EQ(ws->closeCode(), 4001);

    WsDialOptions none2;
    // The first connection has ended, so the client's own close is tried on a new one. The server
    // adds the codes of both connections to the same list.
    auto other = co_await connect(server, std::move(none2));
    CO_ASSERT_TRUE(other);
    EXPECT_FALSE(co_await other->close(Context::background().withTimeout(5s), 1000, "done"));
    // The client echoed the server's 4001, then started its own close with 1000.
    EXPECT_TRUE(co_await eventually([&] { return server.closeCodes.size() == 2; }));
    EXPECT_EQ(server.closeCodes, (std::vector<uint16_t>{4001, 1000}));
    // Here an error is the expected result: a write after close must fail, even though the context
    // has not ended.
    EXPECT_TRUE(co_await other->writeText(Context::background(), "late"));
    server.stop();
  });
}

TEST(WebSocket, PingWaitsForThePong) {
  runTask([](auto ex) -> Task<void> {
    WsTestServer server(ex);
    // Both background reads share this context, so the single cancel at the end of the test
    // reaches both of them.
    auto readerCtx = Context::background().withCancel();
    // Pongs are only seen while a read is pending, as in the agent's read loop.
    auto readInBackground = [&](WebSocket* ws) {
      // The read's result is dropped, as the read is there just to be pending. The closure holds a
      // raw socket pointer and a reference to readerCtx, so both have to outlive the read.
      asio::co_spawn(ex, [ws, &readerCtx]() -> Task<void> { (void)co_await ws->read(readerCtx); },
                     asio::detached);
    };
    WsDialOptions none;
    auto answering = co_await connect(server, std::move(none));
    CO_ASSERT_TRUE(answering);
    readInBackground(answering.get());
    EXPECT_FALSE(co_await answering->ping(Context::background().withTimeout(5s)));

    // Switched off after the first ping has been answered. The next ping gets no pong and can end
    // just by its 50 ms deadline.
    server.answerPings = false;
    WsDialOptions alsoNone;
    auto silent = co_await connect(server, std::move(alsoNone));
    CO_ASSERT_TRUE(silent);
    readInBackground(silent.get());
    Error missed = co_await silent->ping(Context::background().withTimeout(50ms));
    EXPECT_TRUE(missed.is(kDeadlineExceeded)) << missed.message();
    readerCtx.cancel();
    server.stop();
  });
}

// No greeting is set, so nothing arrives and the 30 ms deadline is what ends the read. The error
// must name the deadline, which tells this apart from a closed connection.
TEST(WebSocket, AnEndingContextEndsAPendingRead) {
  runTask([](auto ex) -> Task<void> {
    WsTestServer server(ex);
    WsDialOptions none;
    auto ws = co_await connect(server, std::move(none));
    CO_ASSERT_TRUE(ws);
    auto m = co_await ws->read(Context::background().withTimeout(30ms));
    CO_ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().is(kDeadlineExceeded)) << m.error().message();
    server.stop();
  });
}

TEST(WebSocket, WssNeedsATrustedCertificateForTheDialledName) {
  runTask([](auto ex) -> Task<void> {
    auto cert = TestCertificate::make();
    CO_ASSERT_TRUE(cert);
    // A second certificate that the server does not present. It serves below as a trust root that
    // does not match.
    auto stranger = TestCertificate::make();
    CO_ASSERT_TRUE(stranger);
    WsTestServer server(ex, (*cert)->files());
    server.greet = [](int) { return std::vector<std::string>{"over tls"}; };
    const std::string url = "wss://127.0.0.1:" + std::to_string(server.port()) + "/v1/agent";
    // One deadline of 5 s covers the four dials and the read together, not each of them.
    auto ctx = Context::background().withTimeout(5s);

    WsDialOptions trusting;
    trusting.tls.rootsPem = (*cert)->pem();
    auto d = co_await dialWebSocket(ctx, url, std::move(trusting));
    CO_ASSERT_TRUE(d.ws);
    auto m = co_await d.ws->read(ctx);
    CO_ASSERT_TRUE(m);
    EXPECT_EQ(m->data, "over tls");
    d.ws->closeNow();

    // The server and the URL stay the same for each case; what varies is the client's trust roots
    // or the name it expects. The name field is there to label failures.
    struct Case {
      const char* name;
      std::string rootsPem;
      std::string serverName;
    };
    const Case refused[] = {
        {"system trust store", "", ""},
        {"another certificate", (*stranger)->pem(), ""},
        {"trusted certificate, other name", (*cert)->pem(), "dorv.invalid"},
    };
    for (const auto& c : refused) {
      WsDialOptions options;
      options.tls.rootsPem = c.rootsPem;
      options.tls.serverName = c.serverName;
      auto r = co_await dialWebSocket(ctx, url, std::move(options));
      EXPECT_FALSE(r.ws) << c.name;
      EXPECT_TRUE(r.err) << c.name;
      // A failed TLS handshake looks like a failed connection to the caller: an error is set and
      // the status stays 0.
      EXPECT_EQ(r.status, 0) << c.name;
    }
    // Refused handshakes never reach the HTTP layer.
    EXPECT_EQ(server.upgrades.size(), 1u);
    server.stop();
  });
}

}  // namespace
}  // namespace dorv::net
