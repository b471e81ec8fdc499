/*
 * Runs the HTTP client and the WebSocket dialler against servers on loopback that share the test's
 * executor. Where a proper answer is enough, WsTestServer plays the server or the proxy and
 * records what reached it; bare acceptors take its place where the peer must stay silent, hang up
 * or splice a tunnel. Proxy settings are read from environment variables, which belong to the
 * whole process, so tests that need them set them for one scope only.
 */
#include <gtest/gtest.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <set>

#include "net/http_client.h"
#include "support/run_task.h"
#include "support/ws_test_server.h"

namespace dorv::net {
namespace {

using testing::runTask;
using testing::WsTestServer;
using namespace std::chrono_literals;

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied before setenv runs, since setenv may invalidate the pointer that
    // getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value, 1);
  }
  // A variable that did not exist before is removed again rather than left behind empty; the
  // optional keeps those two states apart.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive this object. The string literals passed in
  // these tests do.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(HttpClient, SendsTheRequestAndReturnsAnyStatus) {
  runTask([](auto ex) -> Task<void> {
    WsTestServer server(ex);
    server.http = [](const WsTestServer::Request& r) {
      if (r.target == "/missing") return WsTestServer::Answer{410, "gone"};
      return WsTestServer::Answer{200, "hi " + r.method};
    };
    HttpRequest req;
    // The method is given in lower case and must arrive as POST, which the server's answer echoes
    // back.
    req.method = "post";
    req.url = server.baseUrl() + "/v1/pair/start?x=1";
    req.headers = {{"Authorization", "Bearer abc"}};
    req.body = R"({"a":1})";
    auto r = co_await httpRequest(Context::background(), std::move(req));
    CO_ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "hi POST");
    // Two different lengths are 7 here: the answer "hi POST" and, further down, the request body
    // {"a":1}.
    EXPECT_EQ(r->header("content-length"), "7");
    CO_ASSERT_TRUE(server.plainRequests.size() == 1u);
    EXPECT_EQ(server.plainRequests[0].target, "/v1/pair/start?x=1");
    EXPECT_EQ(server.plainRequests[0].headers["authorization"], "Bearer abc");
    EXPECT_EQ(server.plainRequests[0].headers["content-length"], "7");

    HttpRequest missing{.url = server.baseUrl() + "/missing"};
    auto gone = co_await httpRequest(Context::background(), std::move(missing));
    // A status such as 410 is still a successful result; the error side is for requests that got
    // no usable answer.
    CO_ASSERT_TRUE(gone);
    EXPECT_EQ(gone->status, 410);
    server.stop();
  });
}

TEST(HttpClient, LimitsTimeAndBodySize) {
  runTask([](auto ex) -> Task<void> {
    // A server that accepts and never answers.
    asio::ip::tcp::acceptor silent(ex, {asio::ip::make_address("127.0.0.1"), 0});
    std::string url = "http://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/";
    asio::ip::tcp::socket held(ex);
    // The connection is accepted into `held`, which stays open to the end of the test. The client
    // therefore sees neither an answer nor a close, and only its own 50 ms limit can end the
    // request.
    silent.async_accept(held, [](boost::system::error_code) {});
    HttpRequest slowReq{.url = url, .timeout = 50ms};
    auto slow = co_await httpRequest(Context::background(), std::move(slowReq));
    CO_ASSERT_FALSE(slow);
    EXPECT_TRUE(slow.error().is(kDeadlineExceeded)) << slow.error().message();
    silent.close();

    WsTestServer server(ex);
    server.http = [](const WsTestServer::Request&) { return WsTestServer::Answer{200, std::string(5000, 'z')}; };
    // Three requests meet the same 5000-byte body. A limit of 1000 makes the request fail; the
    // same limit with `cutLongBody` succeeds with 1000 bytes and `cut` set; a limit of exactly
    // 5000 returns the whole body with `cut` unset, so the limit itself still fits.
    HttpRequest bigReq{.url = server.baseUrl() + "/", .maxBody = 1000};
    auto big = co_await httpRequest(Context::background(), std::move(bigReq));
    EXPECT_FALSE(big);
    HttpRequest cutReq{.url = server.baseUrl() + "/", .maxBody = 1000, .cutLongBody = true};
    auto cut = co_await httpRequest(Context::background(), std::move(cutReq));
    CO_ASSERT_TRUE(cut);
    EXPECT_TRUE(cut->cut);
    EXPECT_EQ(cut->body, std::string(1000, 'z'));
    HttpRequest fitReq{.url = server.baseUrl() + "/", .maxBody = 5000, .cutLongBody = true};
    auto fits = co_await httpRequest(Context::background(), std::move(fitReq));
    CO_ASSERT_TRUE(fits);
    EXPECT_FALSE(fits->cut);
    EXPECT_EQ(fits->body.size(), 5000u);
    HttpRequest ftp{.url = "ftp://127.0.0.1/"};
    auto unsupported = co_await httpRequest(Context::background(), std::move(ftp));
    EXPECT_FALSE(unsupported);
    server.stop();
  });
}

// The connect and the TLS handshake have a limit of their own, and their time-outs say which
// step ended (a sign that nothing was sent); without one only the whole request's limit holds.
TEST(HttpClient, ConnectTimeoutLimitsDialingAndTheHandshake) {
  runTask([](auto ex) -> Task<void> {
    const asio::ip::tcp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);
    // Never accepts: connections complete into the queue and then hear nothing.
    asio::ip::tcp::acceptor deaf(ex, loopback);
    // A queue of one, filled: a new connection is never completed.
    asio::ip::tcp::acceptor full(ex);
    full.open(loopback.protocol());
    full.bind(loopback);
    // On Linux a backlog of 0 still leaves room for one completed connection, which is why
    // `filler` has to take that place.
    full.listen(0);
    asio::ip::tcp::socket filler(ex);
    // This blocking connect returns although nobody accepts, because the kernel completes the
    // connection by itself. `filler` must stay open during the cases to keep the queue full.
    filler.connect(full.local_endpoint());
    // The acceptors are bound to port 0, so the real port is known only after the bind and is read
    // back here.
    auto urlOf = [](const char* scheme, const asio::ip::tcp::acceptor& a) {
      return std::string(scheme) + "://127.0.0.1:" + std::to_string(a.local_endpoint().port()) + "/";
    };
    struct Case {
      std::string url;
      std::optional<timing::Duration> connectTimeout;
      std::string failure;
    };
    const std::vector<Case> cases = {
        {urlOf("http", full), 50ms, "dial tcp 127.0.0.1:" + std::to_string(full.local_endpoint().port()) + ": i/o timeout"},
        {urlOf("https", deaf), 50ms, "TLS handshake timeout"},
        {urlOf("https", deaf), std::nullopt, "context deadline exceeded"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.url);
      // The limit under test must be the first to expire. With a connect limit of 50 ms the whole
      // request gets 5 s, so the failure names the step and is kTimeout; without one, the
      // request's own 100 ms run out during the handshake and the failure is kDeadlineExceeded.
      const timing::Duration limit = c.connectTimeout ? timing::Duration(5s) : timing::Duration(100ms);
      HttpRequest req{.url = c.url, .timeout = limit, .connectTimeout = c.connectTimeout};
      auto r = co_await httpRequest(Context::background(), std::move(req));
      CO_ASSERT_FALSE(r);
      EXPECT_NE(r.error().message().find(c.failure), std::string::npos) << r.error().message();
      EXPECT_TRUE(r.error().is(c.connectTimeout ? kTimeout : kDeadlineExceeded)) << r.error().message();
    }
  });
}

// Answers one request per connection and then hangs up without saying so, as a server whose
// keep-alive ran out does: the client learns only when it uses the connection again.
Task<void> answerOnceThenHangUp(asio::ip::tcp::acceptor& acceptor, int& accepted) {
  for (;;) {
    // With as_tuple an error comes back as a value instead of an exception, so closing the
    // acceptor ends this loop quietly.
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // Counts connections, not requests, and does so before anything is read. The caller can thus
    // tell a reused connection from a new dial.
    ++accepted;
    std::string request;
    auto [rec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(request), "\r\n\r\n",
                                                    asio::as_tuple(asio::use_awaitable));
    if (rec) continue;
    static const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    // The answer carries no "Connection: close", so an HTTP/1.1 client may keep the connection.
    // The socket is then destroyed at the end of this pass, which closes it behind the client's
    // back.
    co_await asio::async_write(socket, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
  }
}

TEST(HttpClient, KeepsItsConnectionAndDialsAgainWhenTheServerHungUp) {
  runTask([](auto ex) -> Task<void> {
    WsTestServer server(ex);
    std::set<std::string> connections;
    server.http = [&](const WsTestServer::Request& r) {
      // The set holds one entry for each distinct remote address, so three requests over one kept
      // connection leave a single entry.
      connections.insert(r.remote);
      return WsTestServer::Answer{200, "ok"};
    };
    {
      // The inner scope destroys this client, and the connection it keeps, before the server is
      // stopped.
      HttpClient client;
      for (int i = 0; i < 3; ++i) {
        // Named, not temporary: g++ 12 mishandles temporaries passed by value to a coroutine.
        HttpRequest get{.url = server.baseUrl() + "/a"};
        auto r = co_await client.request(Context::background(), std::move(get));
        CO_ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
      }
    }
    EXPECT_EQ(connections.size(), 1u);
    server.stop();

    asio::ip::tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
    const std::string url = "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/";
    int accepted = 0;
    // Runs beside the test on the same executor. It works on the test's own `acceptor` and
    // `accepted` through references, so both must stay alive while it runs.
    asio::co_spawn(ex, answerOnceThenHangUp(acceptor, accepted), asio::detached);
    HttpClient client;
    HttpRequest get{.url = url}, getAgain{.url = url};
    auto first = co_await client.request(Context::background(), std::move(get));
    CO_ASSERT_TRUE(first);
    // The kept connection is dead: a GET goes again on a new one.
    auto again = co_await client.request(Context::background(), std::move(getAgain));
    if (!again) ADD_FAILURE() << again.error().message();
    CO_ASSERT_TRUE(again);
    EXPECT_EQ(again->body, "ok");
    // One connection for the first GET and one for its repeat after the kept connection turned out
    // dead.
    EXPECT_EQ(accepted, 2);
    // A POST may have had its effect: it is not sent twice.
    HttpRequest postOnce{.method = "POST", .url = url, .body = "x"};
    auto post = co_await client.request(Context::background(), std::move(postOnce));
    EXPECT_FALSE(post);
    // The second connection was hung up after the repeated GET, so the POST met a dead one as
    // well. A silent repeat would have dialled a third time and made this 3.
    EXPECT_EQ(accepted, 2);
    acceptor.close();
  });
}

TEST(HttpClient, PlainRequestsGoThroughTheProxyWithTheFullUrl) {
  runTask([](auto ex) -> Task<void> {
    // The test server plays the proxy; the target host is never resolved or reached.
    WsTestServer proxy(ex);
    // The answer's body is the request target exactly as the proxy received it, which lets the
    // test check the request line through `r->body`.
    proxy.http = [](const WsTestServer::Request& r) { return WsTestServer::Answer{200, r.target}; };
    ScopedEnv http("HTTP_PROXY", proxy.baseUrl().c_str());
    // Replaces any exception list from the surrounding environment, which could otherwise steer
    // the request past the proxy.
    ScopedEnv none("NO_PROXY", "");
    HttpRequest viaProxy{.url = "http://server.invalid:8080/healthz"};
    auto r = co_await httpRequest(Context::background(), std::move(viaProxy));
    CO_ASSERT_TRUE(r);
    // A proxy gets the full URL in the request line, where the direct request in the first test
    // sent only path and query. The Host header still names the target and its port, not the
    // proxy.
    EXPECT_EQ(r->body, "http://server.invalid:8080/healthz");
    EXPECT_EQ(proxy.plainRequests.at(0).headers["host"], "server.invalid:8080");
    proxy.stop();
  });
}

// A proxy that answers CONNECT and splices the tunnel to `target`, whatever host was asked.
Task<void> connectProxy(asio::ip::tcp::acceptor& acceptor, uint16_t target, std::string& asked) {
  auto ex = co_await asio::this_coro::executor;
  auto client = co_await acceptor.async_accept(asio::use_awaitable);
  std::string head;
  // Reads one byte at a time so that nothing after the blank line is taken. Bytes beyond it belong
  // to the tunnel and must stay in the socket for `pump`.
  while (head.find("\r\n\r\n") == std::string::npos) {
    char c;
    co_await asio::async_read(client, asio::buffer(&c, 1), asio::use_awaitable);
    head += c;
  }
  // Keeps the request line only. It is stored before the reply goes out, so it is set by the time
  // the dialler can succeed.
  asked = head.substr(0, head.find("\r\n"));
  asio::ip::tcp::socket upstream(ex);
  // The upstream connection is made before the 200 is sent, so the client is told of a tunnel only
  // once there is one.
  co_await upstream.async_connect({asio::ip::make_address("127.0.0.1"), target}, asio::use_awaitable);
  // The temporary string lives until the whole co_await expression ends, so the buffer stays valid
  // during the write.
  co_await asio::async_write(client, asio::buffer(std::string("HTTP/1.1 200 Connection established\r\n\r\n")),
                             asio::use_awaitable);
  // Copies one direction until either socket fails or ends. Errors arrive as values, so one
  // direction ending does not throw and cancel the other.
  auto pump = [](asio::ip::tcp::socket& from, asio::ip::tcp::socket& to) -> Task<void> {
    std::array<char, 4096> buf;
    for (;;) {
      auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      auto [wec, wn] = co_await asio::async_write(to, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
      if (wec) break;
    }
    boost::system::error_code ignored;
    // Closes only the sending half, which passes the end of the stream on while the opposite
    // direction can still carry bytes. The error is ignored because the socket may already be
    // disconnected.
    to.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  };
  using namespace asio::experimental::awaitable_operators;
  co_await (pump(client, upstream) && pump(upstream, client));
}

TEST(WebSocketThroughProxy, TunnelsWithConnect) {
  runTask([](auto ex) -> Task<void> {
    WsTestServer server(ex);
    server.greet = [](int) { return std::vector<std::string>{"tunnelled"}; };
    asio::ip::tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
    std::string asked;
    asio::co_spawn(ex, connectProxy(acceptor, server.port(), asked), asio::detached);
    // The proxy is given as a bare host:port without a scheme, a form the dialler must accept too.
    std::string proxyUrl = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
    ScopedEnv http("HTTP_PROXY", proxyUrl.c_str());
    ScopedEnv none("NO_PROXY", "");
    // One 5 s limit covers the dial through the proxy and the read of the greeting.
    auto ctx = Context::background().withTimeout(5s);
    WsDialOptions options;
    auto d = co_await dialWebSocket(ctx, "ws://agent.invalid/v1/agent", std::move(options));
    CO_ASSERT_TRUE(d.ws);
    // CONNECT needs an explicit port, so the default 80 of ws is written out, while the Host
    // header of the upgrade inside the tunnel, checked below, leaves it off.
    EXPECT_EQ(asked, "CONNECT agent.invalid:80 HTTP/1.1");
    auto m = co_await d.ws->read(ctx);
    CO_ASSERT_TRUE(m);
    EXPECT_EQ(m->data, "tunnelled");
    EXPECT_EQ(server.upgrades.at(0).headers["host"], "agent.invalid");
    d.ws->closeNow();
    server.stop();
  });
}

}  // namespace
}  // namespace dorv::net
