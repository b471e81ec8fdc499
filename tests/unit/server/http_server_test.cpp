/*
 * Runs the HTTP and WebSocket server on its own thread and talks to it over loopback, with a test
 * client for regular requests and a bare socket for clients that stay silent. Many of the tests
 * share the routes of echoRouter; those about stuck handlers and stuck sends bring their own. They
 * cover routing and its error answers, size limits, the cap on pending connections, the two ways a
 * shutdown ends connections, and the time limit on single sends.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <atomic>
#include <netinet/in.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/timing.h"
#include "support/server_thread.h"
#include "support/test_client.h"

namespace dorv::net::server {
namespace {

using testing::HeaderList;
using testing::ServerThread;
using testing::WsClient;
using testing::httpCall;

// A raw TCP connection that sends what it is told and reports whether the server hung up.
class RawConnection {
 public:
  // Never throws; a failed connect only shows in connected(), which the test asserts. Success
  // means that the TCP handshake is done, and the server may still drop the connection right after
  // it.
  explicit RawConnection(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    // Without this limit recv would block for good on a connection that the server keeps open.
    timeval tv{2, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawConnection() { ::close(fd_); }
  bool connected() const { return connected_; }
  // True when the server closed the connection (read returns 0 or a reset) within 2 s.
  bool closedByServer() {
    char byte;
    ssize_t n = ::recv(fd_, &byte, 1, 0);
    // A receive time-out gives -1 with another errno and so counts as still open, and so does a
    // byte of data.
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

std::shared_ptr<Router> echoRouter() {
  auto router = std::make_shared<Router>();
  router->http("GET", "/hello", [](Request& r) -> Task<Response> {
    // Puts the decoded query value and the token into the body, so one comparison checks both.
    co_return Response::text(200, "hi " + r.query("name") + " token=" + r.bearerToken());
  });
  router->http("POST", "/echo", [](Request& r) -> Task<Response> {
    co_return Response::json(201, r.body);
  });
  // The trailing slash makes this a prefix route: /files/a/b.zip reaches the handler, while /files
  // without it is a 404.
  router->http("GET", "/files/", [](Request& r) -> Task<Response> {
    co_return Response::text(200, "file " + r.path);
  });
  router->http("GET", "/throws", [](Request&) -> Task<Response> {
    throw std::runtime_error("boom");
    // Never reached, but this co_return makes the lambda a coroutine. Without it the exception
    // would leave the plain call instead of the awaited task.
    co_return Response::text(200, "");
  });
  router->websocket("/ws", [](Request& r, Upgrade& up) -> Task<void> {
    // The token is checked before accept(), while the answer can still be an ordinary HTTP
    // response; the client sees a failed dial with status 401.
    if (r.bearerToken() != "good") {
      up.refuse(Response::text(401, "unauthorized\n"));
      co_return;
    }
    auto ws = co_await up.accept();
    if (!ws) co_return;
    (*ws)->setReadLimit(1024);
    for (;;) {
      auto message = co_await (*ws)->read();
      // A close by the peer, a message over the limit and a server shutdown all end up here, and
      // the handler just returns.
      if (!message) co_return;
      if (message->data == "close-4001") {
        EXPECT_FALSE(co_await (*ws)->close(4001, "asked"));
        co_return;
      }
      // send returns an error, so true means that the connection is gone. The echo keeps the kind
      // of the message, text or binary.
      if (co_await (*ws)->send(message->data, message->binary)) co_return;
    }
  });
  return router;
}

TEST(HttpServer, RoutesRequests) {
  ServerThread server(echoRouter());
  // In the first case both %20 and + decode to a space, which gives "a b c". A Basic header yields
  // an empty bearer token. A known path with the wrong method is a 405, not a 404, and a plain GET
  // on a WebSocket route is a 426.
  struct Case {
    std::string method, target, body;
    HeaderList headers;
    int status;
    std::string wantBody;
  } cases[] = {
      {"GET", "/hello?name=a%20b+c", "", testing::bearer("t1"), 200, "hi a b c token=t1"},
      {"GET", "/hello", "", {{"Authorization", "Basic xyz"}}, 200, "hi  token="},
      {"POST", "/echo", R"({"a":1})", {}, 201, R"({"a":1})"},
      {"GET", "/files/a/b.zip", "", {}, 200, "file /files/a/b.zip"},
      {"GET", "/files", "", {}, 404, "404 page not found\n"},
      {"GET", "/nothing", "", {}, 404, "404 page not found\n"},
      {"POST", "/hello", "", {}, 405, "method not allowed\n"},
      {"GET", "/ws", "", {}, 426, "WebSocket upgrade required\n"},
      {"GET", "/throws", "", {}, 500, "internal error\n"},
  };
  for (const auto& c : cases) {
    auto reply = httpCall(server.port(), c.method, c.target, c.body, c.headers);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(reply.body, c.wantBody) << c.method << " " << c.target;
  }
}

TEST(HttpServer, RefusesOversizeHeadersAndBodies) {
  ServerOptions options;
  options.maxHeaderBytes = 1024;
  options.maxBodyBytes = 100;
  ServerThread server(echoRouter(), options);
  // The limit itself is allowed: 101 bytes are refused with 413, and 100 pass.
  EXPECT_EQ(httpCall(server.port(), "POST", "/echo", std::string(101, 'x')).status, 413);
  EXPECT_EQ(httpCall(server.port(), "POST", "/echo", std::string(100, 'x')).status, 201);
  // A single header of 2000 bytes exceeds the 1024 allowed for headers and gives 431, a different
  // answer than for a body.
  HeaderList big{{"X-Big", std::string(2000, 'y')}};
  EXPECT_EQ(httpCall(server.port(), "GET", "/hello", "", big).status, 431);
}

TEST(HttpServer, WebSocketEchoRefusalLimitAndCloseCodes) {
  ServerThread server(echoRouter());
  int status = 0;
  // A refused dial returns null but still fills in the HTTP status.
  EXPECT_EQ(WsClient::dial(server.port(), "/ws", testing::bearer("bad"), &status), nullptr);
  EXPECT_EQ(status, 401);
  EXPECT_EQ(WsClient::dial(server.port(), "/nowhere", {}, &status), nullptr);
  EXPECT_EQ(status, 404);

  auto ws = WsClient::dial(server.port(), "/ws", testing::bearer("good"));
  ASSERT_NE(ws, nullptr);
  ASSERT_TRUE(ws->sendText("hello"));
  auto text = ws->read();
  ASSERT_TRUE(text);
  EXPECT_FALSE(text->binary);
  EXPECT_EQ(text->data, "hello");
  // The explicit length is needed, since the string would otherwise stop at its leading zero byte
  // and be empty.
  std::string bytes("\x00\x01\xff", 3);
  ASSERT_TRUE(ws->sendBinary(bytes));
  auto binary = ws->read();
  ASSERT_TRUE(binary);
  EXPECT_TRUE(binary->binary);
  EXPECT_EQ(binary->data, bytes);

  ASSERT_TRUE(ws->sendText("close-4001"));
  // An empty read means that the connection has ended; only then is the close code looked at.
  EXPECT_FALSE(ws->read());
  EXPECT_EQ(ws->closeCode(), 4001);

  auto big = WsClient::dial(server.port(), "/ws", testing::bearer("good"));
  ASSERT_NE(big, nullptr);
  // One byte more than the 1024 that the /ws handler allows.
  ASSERT_TRUE(big->sendText(std::string(1025, 'z')));
  EXPECT_FALSE(big->read());
  EXPECT_EQ(big->closeCode(), kCloseTooBig);
}

TEST(HttpServer, DropsSilentClientsAndCapsUnauthenticatedConnections) {
  timing::setScale(100);  // request time-out 15 s becomes 150 ms
  ServerOptions options;
  options.maxPendingConnections = 2;
  ServerThread server(echoRouter(), options);

  auto upgraded = WsClient::dial(server.port(), "/ws", testing::bearer("good"));
  ASSERT_NE(upgraded, nullptr);  // upgraded sockets do not count against the cap
  // These two never send a request and so take both pending places.
  RawConnection first(server.port()), second(server.port());
  ASSERT_TRUE(first.connected() && second.connected());
  RawConnection third(server.port());
  EXPECT_TRUE(third.closedByServer());
  // The silent ones are dropped after the request time-out, which frees their places.
  EXPECT_TRUE(first.closedByServer());
  EXPECT_TRUE(second.closedByServer());
  // Gets through only because the two dropped connections gave their places back.
  EXPECT_EQ(httpCall(server.port(), "GET", "/hello").status, 200);
  // The request time-out has passed by now, which shows that it no longer applies once a
  // connection is upgraded.
  ASSERT_TRUE(upgraded->sendText("still here"));
  EXPECT_TRUE(upgraded->read());
  timing::setScale(1);
}

TEST(HttpServer, ShutdownClosesWebSocketsWithGoingAway) {
  ServerThread server(echoRouter());
  auto ws = WsClient::dial(server.port(), "/ws", testing::bearer("good"));
  ASSERT_NE(ws, nullptr);
  // A full round trip proves that the handler is in its read loop before the server is stopped.
  ASSERT_TRUE(ws->sendText("ping"));
  ASSERT_TRUE(ws->read());
  // stop() runs on a second thread so that this one is free to read the close frame in the
  // meantime.
  std::thread stopper([&] { server.stop(std::chrono::seconds(5)); });
  EXPECT_FALSE(ws->read());
  EXPECT_EQ(ws->closeCode(), kCloseGoingAway);
  stopper.join();
}

TEST(HttpServer, ShutdownForcesHandlersThatIgnoreTheirContext) {
  auto router = std::make_shared<Router>();
  // Set on the server's side and polled here, so that stop() is not called before the handler is
  // really waiting.
  std::atomic<bool> entered = false;
  router->http("GET", "/stuck", [&](Request&) -> Task<Response> {
    entered = true;
    // Ignores the request's context: only a forced stop ends this connection.
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return Response::text(200, "late");
  });
  ServerThread server(router);
  // Status 0 stands for a connection that ended without an answer.
  std::thread client([&] { EXPECT_EQ(httpCall(server.port(), "GET", "/stuck").status, 0); });
  while (!entered) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(server.connections(), 1u);
  // The handler would sleep for an hour, so ending within the 3 s checked below shows that the
  // server stops waiting after the 50 ms grace and cuts the connection.
  server.stop(std::chrono::milliseconds(50));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  client.join();
}

TEST(HttpServer, WriteTimeoutDropsAStuckSendButNotASteadyStream) {
  auto router = std::make_shared<Router>();
  std::atomic<int> failedSends = 0;
  router->websocket("/flood", [&](Request&, Upgrade& up) -> Task<void> {
    auto ws = co_await up.accept();
    if (!ws) co_return;
    const std::string chunk(64 * 1024, 'x');
    // sendBinary returns an error, so the empty loop sends until the first failure, which is then
    // counted once per connection.
    while (!co_await (*ws)->sendBinary(chunk)) {
    }
    failedSends++;
  });
  ServerOptions options;
  options.wsWriteTimeout = std::chrono::milliseconds(300);
  ServerThread server(router, options);
  // Waits up to 5 s for the n-th failure and then demands exactly n, so that an extra failure is
  // caught too.
  auto waitForFailures = [&](int n) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (failedSends < n && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return failedSends == n;
  };

  // Never read: once the socket buffers are full, one send waits past the limit.
  auto stuck = WsClient::dial(server.port(), "/flood");
  ASSERT_NE(stuck, nullptr);
  EXPECT_TRUE(waitForFailures(1));

  // Read all the time for three times the limit: every send ends in time, so none fails
  // although the stream as a whole outlives any one deadline.
  auto steady = WsClient::dial(server.port(), "/flood");
  ASSERT_NE(steady, nullptr);
  testing::ClientMessage m;
  // 900 ms of steady reading against a limit of 300 ms per send.
  auto until = std::chrono::steady_clock::now() + 3 * options.wsWriteTimeout;
  while (std::chrono::steady_clock::now() < until) ASSERT_TRUE(steady->read(m));
  // Still just the failure of the stuck client.
  EXPECT_EQ(failedSends, 1);
  // Letting go of the client ends its connection, so the handler's next send fails and the count
  // reaches 2.
  steady.reset();
  EXPECT_TRUE(waitForFailures(2));
}

}  // namespace
}  // namespace dorv::net::server
