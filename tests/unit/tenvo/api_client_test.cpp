// The API client against small local servers: which answers move on to the next address, and
// the text and exit code each failure gives.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <sstream>

#include "app/account_api/agent_unlink.h"
#include "app/account_api/api_client.h"
#include "app/agent/language.h"
#include "app/tenvo/tenvo_main.h"
#include "net/server/router.h"
#include "support/env_var.h"
#include "support/server_thread.h"

namespace dorv::app {
namespace {

using net::server::Request;
using net::server::Response;

// A server whose every answer to `path` is `status` with `body`; it counts the requests.
struct FixedServer {
  // Atomic because the handler counts on the server's thread while the test reads on its own.
  std::atomic<int> requests{0};
  // A plain string, so read it only after the call has returned its reply; the handler has written
  // it by then.
  std::string lastAuthorization;
  // Declared last, so it is destroyed first, while the fields its handler writes to still exist.
  testing::ServerThread thread;

  FixedServer(int status, std::string body) {
    auto router = std::make_shared<net::server::Router>();
    // No route is registered, so the fallback answers whatever method and path a test asks for.
    // The handler keeps this, so a FixedServer must not be moved or copied.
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
  // The address is read while the server still runs, since it is built from the thread's port.
  std::string base = gone.base();
  gone.thread.stop(std::chrono::milliseconds(100));
  return base;
}

// The token ends up in the Authorization header as "Bearer tok". The 5 s are ample for a local
// server; tests about time-outs set their own value.
ApiClient clientOf(std::vector<std::string> bases) {
  return ApiClient{.bases = std::move(bases), .token = "tok", .timeout = std::chrono::seconds(5)};
}

// A socket that listens and never accepts. The kernel still completes connections into its
// queue, so a client gets connected and then hears nothing, as from a stuck TLS server. With
// `full`, the queue holds one connection and one of its own fills it: a new one is never
// completed.
class DeafListener {
 public:
  explicit DeafListener(bool full) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port in addr is still 0, so bind lets the kernel pick a free one and getsockname writes
    // it back into addr. The calls depend on this order, and the first that fails skips the rest.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), size) != 0 || ::listen(listener_, full ? 0 : 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
      ADD_FAILURE() << "no listener";
    }
    port_ = ntohs(addr.sin_port);
    if (!full) return;
    // addr now carries the chosen port, so this connects to the listener itself and takes the only
    // place in the queue. The socket stays open until the destructor, which keeps the place taken.
    filler_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(filler_, reinterpret_cast<sockaddr*>(&addr), size) != 0) ADD_FAILURE() << "no filler";
  }
  ~DeafListener() {
    // Without a full queue no filler was opened and the field is still -1.
    if (filler_ >= 0) ::close(filler_);
    ::close(listener_);
  }
  std::string base(const std::string& scheme) const { return scheme + "://127.0.0.1:" + std::to_string(port_); }

 private:
  int listener_ = -1, filler_ = -1;
  uint16_t port_ = 0;
};

TEST(ApiClient, SendsTheBearerTokenAndReturnsTheBody) {
  FixedServer server(200, R"({"id":"a"})");
  // The base ends in a slash and the path starts with one; the call has to cope with both.
  ApiReply reply = clientOf({server.base() + "/"}).call("GET", "/api/me");
  EXPECT_FALSE(reply.error);
  EXPECT_EQ(reply.body, R"({"id":"a"})");
  EXPECT_EQ(server.lastAuthorization, "Bearer tok");
}

TEST(ApiClient, UnavailableServerPassesAPostToTheNextAddress) {
  // A 503 says the server did not take the request on, so even a POST may be sent again elsewhere.
  // The counts of 1 show that the busy address is not asked twice.
  FixedServer busy(503, R"({"error":"busy"})"), good(200, R"({"id":"s1"})");
  ApiReply reply = clientOf({busy.base(), good.base()}).call("POST", "/api/connect", "{}");
  EXPECT_FALSE(reply.error);
  EXPECT_EQ(busy.requests, 1);
  EXPECT_EQ(good.requests, 1);
}

TEST(ApiClient, GatewayTimeoutMovesOnOnlyForGet) {
  // After a 504 the work may have been done all the same. Repeating a GET changes nothing, but a
  // repeated POST could act twice, so it ends with the error.
  FixedServer slow(504, "{}"), good(200, "{}");
  EXPECT_FALSE(clientOf({slow.base(), good.base()}).call("GET", "/api/state").error);
  ApiReply post = clientOf({slow.base(), good.base()}).call("POST", "/api/share", "{}");
  ASSERT_TRUE(post.error);
  EXPECT_EQ(post.error->status, 504);
  // This one request is the GET's from above; the POST never got here.
  EXPECT_EQ(good.requests, 1);
}

TEST(ApiClient, RefusedConnectionIsNotSentSoThePostMovesOn) {
  FixedServer good(200, "{}");
  EXPECT_FALSE(clientOf({closedBase(), good.base()}).call("POST", "/api/share", "{}").error);
  EXPECT_EQ(good.requests, 1);
}

// A request time-out of 2 s gives dialing and the TLS handshake 1 s each: an address that hangs
// there is left in time for the next, and since nothing was sent even a POST moves on.
TEST(ApiClient, DialAndHandshakeTimeOutBeforeTheRequestDoes) {
  // The language is a setting of the whole process and the messages below are compared word for
  // word, so each test that compares texts sets it first.
  setRussian(false);
  struct Case {
    const char* what;
    bool fullQueue;
    std::string scheme, failure;
  };
  // With a full queue the TCP connect itself never completes. With room in the queue it does, and
  // the https client then waits for a handshake answer that never comes.
  const std::vector<Case> cases = {
      {"connect", true, "http", "dial tcp 127.0.0.1:"},
      {"TLS handshake", false, "https", "TLS handshake timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DeafListener deaf(c.fullQueue);
    FixedServer good(200, R"({"id":"s2"})");
    ApiClient client = clientOf({deaf.base(c.scheme), good.base()});
    // Replaces the 5 s from clientOf; half of it, 1 s, is what each stage may take.
    client.timeout = std::chrono::seconds(2);
    ApiReply post = client.call("POST", "/api/connect", "{}");
    // The streamed text is evaluated only when the check fails, so the empty error is not
    // dereferenced on success.
    EXPECT_FALSE(post.error) << post.error->text();
    EXPECT_EQ(post.body, R"({"id":"s2"})");

    // With the good address gone, the same hang is the final result and its error can be looked
    // at.
    client.bases.pop_back();
    ApiReply alone = client.call("GET", "/api/state");
    ASSERT_TRUE(alone.error);
    // The inner error names the stage that hung, while the message for the user, checked next,
    // says only that the time ran out.
    EXPECT_NE(alone.error->err.message().find(c.failure), std::string::npos) << alone.error->err.message();
    EXPECT_EQ(toExitError(*alone.error).message, "server unreachable: timed out");
    EXPECT_EQ(toExitError(*alone.error).code, 5);
  }
}

// The state as the server would send it, padded with spaces inside to `size` bytes.
std::string stateOfSize(size_t size) {
  // The frame takes 27 + 2 = 29 bytes, so size must be at least 29; a smaller one would wrap
  // around in the subtraction. A size of 30 gives one space between the brackets, and the text is
  // valid JSON at every length.
  const std::string head = R"({"machines":[],"sessions":[)", tail = "]}";
  return head + std::string(size - head.size() - tail.size(), ' ') + tail;
}

TEST(ApiClient, AnAnswerOver4MiBIsCutAndThenCannotBeRead) {
  setRussian(false);
  // An answer of exactly the limit still comes through whole.
  FixedServer whole(200, stateOfSize(kMaxApiAnswer));
  ApiReply fits = clientOf({whole.base()}).call("GET", "/api/state");
  EXPECT_FALSE(fits.error) << fits.error->text();
  EXPECT_EQ(fits.body.size(), kMaxApiAnswer);

  // One byte more, and the cut takes off just the closing brace. The call itself reports no error;
  // the length of the body, equal to the limit, is the only sign, and the commands below turn it
  // into a message.
  FixedServer longer(200, stateOfSize(kMaxApiAnswer + 1));
  ApiReply cut = clientOf({longer.base()}).call("GET", "/api/state");
  EXPECT_FALSE(cut.error) << cut.error->text();
  EXPECT_EQ(cut.body.size(), kMaxApiAnswer);

  // The commands that read the state, and those that only show the answer.
  const std::string failure = "the server's answer is longer than 4 MiB and was cut there, so it cannot be read";
  // The commands get their token from the environment here, as none is stored or passed.
  testing::setEnvVar("TENVO_TOKEN", "tok");
  for (const auto& command : std::vector<std::vector<std::string>>{{"sessions"}, {"disconnect", "s1"}}) {
    SCOPED_TRACE(command.front());
    std::vector<std::string> words = {"--server", longer.base()};
    // The server option stands before the command's own words.
    words.insert(words.end(), command.begin(), command.end());
    std::istringstream in;
    std::ostringstream out, err;
    EXPECT_EQ(tenvoMain(words, in, out, err), 1);
    // Nothing of the cut answer may reach the standard output, where a script would take it for a
    // result.
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), "error: " + failure + "\n");
  }
  // The environment belongs to the process, so a token left in it would reach the tests that run
  // later.
  testing::unsetEnvVar("TENVO_TOKEN");
}

// A proxy's sign-in page answers 200 too: only a JSON answer proves the server took the token.
TEST(ApiClient, LoginKeepsATokenOnlyWhenTheServerAnswersWithJson) {
  setRussian(false);
  // The process id keeps parallel runs apart, and the folder is removed first in case an earlier
  // run with the same id left one.
  const auto dir = std::filesystem::temp_directory_path() / ("tenvo-login-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  testing::setEnvVar("TENVO_CONFIG_DIR", dir.string());
  FixedServer proxy(200, "<html>Sign in to the network</html>");
  std::istringstream token("tok-1\n");
  std::ostringstream out, err;
  EXPECT_EQ(tenvoMain({"--server", proxy.base(), "login", "--token-stdin"}, token, out, err), 1);
  EXPECT_EQ(err.str(), "error: the server's answer is no JSON\n");
  // The exit code alone is not enough: a token written before the check of the answer would still
  // be there.
  EXPECT_FALSE(std::filesystem::exists(dir / "token"));

  FixedServer server(200, R"({"id":"acme"})");
  // The first login has read its stream to the end, so the second needs a fresh one.
  std::istringstream again("tok-1\n");
  EXPECT_EQ(tenvoMain({"--server", server.base(), "login", "--token-stdin"}, again, out, err), 0);
  EXPECT_TRUE(std::filesystem::exists(dir / "token"));
  testing::unsetEnvVar("TENVO_CONFIG_DIR");
  std::filesystem::remove_all(dir);
}

TEST(ApiClient, UnlinkTriesEveryAddressWhateverTheLastOneAnswered) {
  setRussian(false);
  FixedServer broken(500, R"({"error":"internal error"})");
  FixedServer missing(404, "");
  FixedServer gone(410, "");
  FixedServer unlinked(200, "{}");
  const std::string closed = closedBase();
  // An empty result means unlinked. The 500, the refused connection and the 404 do not stop the
  // loop, and the 200 at the end settles it.
  EXPECT_FALSE(unlinkAgentAt({broken.base(), closed, missing.base(), unlinked.base()}, "m-tok"));
  EXPECT_EQ(broken.requests, 1);
  EXPECT_EQ(missing.requests, 1);
  EXPECT_EQ(unlinked.requests, 1);
  // An address that answers 404 or 410 does not know this agent, so with no other failure there is
  // nothing left to unlink.
  EXPECT_FALSE(unlinkAgentAt({missing.base(), gone.base()}, "m-tok"));

  // The 404 comes last but does not cover up the 500 before it: that server may still hold the
  // link, so its error is the one returned.
  auto failed = unlinkAgentAt({broken.base(), missing.base()}, "m-tok");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->text(), "HTTP 500 internal error");
}

// A listing whose members have other types than a listing's.
TEST(ApiClient, AnAnswerOfTheWrongShapeIsAnErrorNotAnAbort) {
  setRussian(false);
  // The one body answers every request of the command. Its machines are well formed, so "a" and
  // "b" can be found, but entries is a string where a listing has an array.
  FixedServer odd(200, R"({"machines":[{"id":"a","name":"a"},{"id":"b","name":"b"}],"id":"s","entries":"x"})");
  testing::setEnvVar("TENVO_TOKEN", "tok");
  std::istringstream in;
  std::ostringstream out, err;
  EXPECT_EQ(tenvoMain({"--server", odd.base(), "files", "list", "a", "1-3", "--to", "b"}, in, out, err), 1);
  // Only the start of the message is compared, because the rest depends on which value could not
  // be read.
  EXPECT_TRUE(err.str().starts_with("error: the server's answer cannot be read: ")) << err.str();
  testing::unsetEnvVar("TENVO_TOKEN");
}

TEST(ApiClient, FailuresGiveTheirTextAndExitCode) {
  setRussian(false);
  struct Case {
    int status;
    std::string body;
    int code;
    std::string text;
  };
  // The exit code follows the status alone: 401 and 403 give 3, 404 gives 4, 402, 409 and 429 give
  // 6, a redirect and 500 give 5, and 400 gives 1. The text adds the body's error member when
  // there is one; the array in the last case is valid JSON without members, so the bare status
  // remains.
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
  // The path of the request must not show up in what the user reads.
  EXPECT_EQ(e.message.find("/api/state"), std::string::npos) << e.message;
}

}  // namespace
}  // namespace dorv::app
