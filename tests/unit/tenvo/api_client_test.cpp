// The API client against small local servers: which answers move on to the next address, and
// the text and exit code each failure gives.

#include <gtest/gtest.h>

#include <atomic>

#include "app/account_api/api_client.h"
#include "app/agent/language.h"
#include "net/server/router.h"
#include "support/server_thread.h"

namespace dorv::app {
namespace {

using net::server::Request;
using net::server::Response;

// A server whose every answer to `path` is `status` with `body`; it counts the requests.
struct FixedServer {
  std::atomic<int> requests{0};
  std::string lastAuthorization;
  testing::ServerThread thread;

  FixedServer(int status, std::string body) {
    auto router = std::make_shared<net::server::Router>();
    router->fallback([this, status, body](Request& r) -> Task<Response> {
      ++requests;
      lastAuthorization = std::string(r.header("Authorization"));
      co_return Response::json(status, body);
    });
    thread.start(router, {});
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(thread.port()); }
};

// An address nothing listens on: a port the test held and gave back.
std::string closedBase() {
  FixedServer gone(200, "{}");
  std::string base = gone.base();
  gone.thread.stop(std::chrono::milliseconds(100));
  return base;
}

ApiClient clientOf(std::vector<std::string> bases) {
  return ApiClient{.bases = std::move(bases), .token = "tok", .timeout = std::chrono::seconds(5)};
}

TEST(ApiClient, SendsTheBearerTokenAndReturnsTheBody) {
  FixedServer server(200, R"({"id":"a"})");
  ApiReply reply = clientOf({server.base() + "/"}).call("GET", "/api/me");
  EXPECT_FALSE(reply.error);
  EXPECT_EQ(reply.body, R"({"id":"a"})");
  EXPECT_EQ(server.lastAuthorization, "Bearer tok");
}

TEST(ApiClient, UnavailableServerPassesAPostToTheNextAddress) {
  FixedServer busy(503, R"({"error":"busy"})"), good(200, R"({"id":"s1"})");
  ApiReply reply = clientOf({busy.base(), good.base()}).call("POST", "/api/connect", "{}");
  EXPECT_FALSE(reply.error);
  EXPECT_EQ(busy.requests, 1);
  EXPECT_EQ(good.requests, 1);
}

TEST(ApiClient, GatewayTimeoutMovesOnOnlyForGet) {
  FixedServer slow(504, "{}"), good(200, "{}");
  EXPECT_FALSE(clientOf({slow.base(), good.base()}).call("GET", "/api/state").error);
  ApiReply post = clientOf({slow.base(), good.base()}).call("POST", "/api/share", "{}");
  ASSERT_TRUE(post.error);
  EXPECT_EQ(post.error->status, 504);
  EXPECT_EQ(good.requests, 1);
}

TEST(ApiClient, RefusedConnectionIsNotSentSoThePostMovesOn) {
  FixedServer good(200, "{}");
  EXPECT_FALSE(clientOf({closedBase(), good.base()}).call("POST", "/api/share", "{}").error);
  EXPECT_EQ(good.requests, 1);
}

TEST(ApiClient, FailuresGiveTheirTextAndExitCode) {
  setRussian(false);
  struct Case {
    int status;
    std::string body;
    int code;
    std::string text;
  };
  const std::vector<Case> cases = {
      {301, "", 5, "HTTP 301: the server redirects the request (not followed: the token is not sent elsewhere)"},
      {401, R"({"error":"token not accepted"})", 3, "HTTP 401 token not accepted"},
      {403, "", 3, "HTTP 403"},
      {404, R"({"error":"unknown device"})", 4, "HTTP 404 unknown device"},
      {404, "", 4, "HTTP 404"},
      {409, R"({"error":"offline"})", 6, "HTTP 409 offline"},
      {429, R"({"error":"slow down"})", 6, "HTTP 429 slow down"},
      {402, "", 6, "HTTP 402"},
      {500, R"({"error":"internal error"})", 5, "HTTP 500 internal error"},
      {400, R"(["error"])", 1, "HTTP 400"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    FixedServer server(c.status, c.body);
    ApiReply reply = clientOf({server.base()}).call("GET", "/api/state");
    ASSERT_TRUE(reply.error);
    ExitError e = toExitError(*reply.error);
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.message, c.text);
  }
}

TEST(ApiClient, NoAnswerIsUnreachableWithoutTheUrl) {
  setRussian(false);
  std::string base = closedBase();
  ApiReply reply = clientOf({base}).call("GET", "/api/state");
  ASSERT_TRUE(reply.error);
  ExitError e = toExitError(*reply.error);
  EXPECT_EQ(e.code, 5);
  EXPECT_TRUE(e.message.starts_with("server unreachable: dial tcp")) << e.message;
  EXPECT_EQ(e.message.find("/api/state"), std::string::npos) << e.message;
}

}  // namespace
}  // namespace dorv::app
