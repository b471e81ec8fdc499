/*
 * Checks the HTTP side of pairing: the body of a registration, and how anonRegister, pairStart and
 * pairWait turn a server's answers into a result or an error. A ScriptedPairingServer picks each
 * answer by path and call number and counts the calls, while runTask drives the coroutines. The
 * poll test alone needs a manual clock: it runs pairWait in the background and moves the time on
 * between polls.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <nlohmann/json.hpp>

#include <optional>

#include "agent/pairing/pairing_client.h"
#include "base/clock.h"
#include "support/manual_time.h"
#include "support/run_task.h"
#include "unit/agent_pairing/scripted_pairing_server.h"

namespace dorv::agent::pairing::testing {
namespace {

using dorv::testing::advanceWhenWaiting;
using dorv::testing::runTask;
using std::chrono::seconds;

TEST(PairingClient, RegistrationBodyHasSortedKeysAndTheHostNameByDefault) {
  dorv::testing::PlainSimHost computer;
  auto body = nlohmann::json::parse(registrationBody(""));
  EXPECT_EQ(body.value("os", ""), "windows/amd64");
  EXPECT_EQ(body.value("name", ""), "PC-SIM");
  EXPECT_TRUE(body.contains("hw"));
  // The order is checked on the text itself: nlohmann::json sorts object keys as it parses, so a
  // parsed copy would look sorted whatever was sent.
  std::string named = registrationBody("Lab PC");
  EXPECT_LT(named.find("\"hw\""), named.find("\"name\""));
  EXPECT_LT(named.find("\"name\""), named.find("\"os\""));
  EXPECT_NE(named.find("\"Lab PC\""), std::string::npos);
}

// JSON keys are accepted in another letter case (TOKEN, Machine), a 201 without a machine counts
// as a refusal, and 404 and 405 both mean that the server doesn't offer this. A refusal's text
// holds the status and the JSON error field, so the body "oops" leaves nothing after "500 ".
TEST(PairingClient, AnonymousRegistrationAnswers) {
  struct Case {
    const char* what;
    int status;
    std::string body;
    std::string token;  // expected on success
    // null when the registration must succeed
    const Error* error;
    // the exact message; empty leaves it unchecked
    std::string text;
  } cases[] = {
      {"registered", 201, R"({"TOKEN":"t1","Machine":"m1","name":"PC"})", "t1", nullptr, ""},
      {"no machine in the answer", 201, R"({"token":"t1"})", "", &kPairStartRefused, "pair start refused: 201 "},
      {"not offered", 404, "404 page not found\n", "", &kAnonUnsupported, ""},
      {"method not allowed", 405, "", "", &kAnonUnsupported, ""},
      {"refused", 403, R"({"error":"closed"})", "", &kPairStartRefused, "pair start refused: 403 closed"},
      {"server error without JSON", 500, "oops", "", &kPairStartRefused, "pair start refused: 500 "},
  };
  for (const auto& c : cases) {
    runTask([&](auto ex) -> Task<void> {
      ScriptedPairingServer server(ex);
      server.answers["/v1/anon/register"] = always(c.status, c.body);
      // The extra slash must not show up in via, which is compared with the plain base.
      auto r = co_await anonRegister(Context::background(), server.base() + "/");
      if (c.error) {
        EXPECT_FALSE(r) << c.what;
        if (!r) {
          EXPECT_TRUE(r.error().is(*c.error)) << c.what << ": " << r.error().message();
          if (!c.text.empty()) {
            EXPECT_EQ(r.error().message(), c.text) << c.what;
          }
        }
      } else {
        EXPECT_TRUE(r) << c.what;
        if (r) {
          EXPECT_EQ(r->token, c.token);
          EXPECT_EQ(r->machine, "m1");
          EXPECT_EQ(r->via, server.base());
        }
      }
    });
  }
}

TEST(PairingClient, PairStartReturnsTheCodeOrTheRefusal) {
  runTask([&](auto ex) -> Task<void> {
    ScriptedPairingServer server(ex);
    server.answers["/v1/pair/start"] = [](int call) {
      if (call == 1) return Answer{201, R"({"code":"ABCD2345","poll":"p1","url":"http://x/pair?code=ABCD2345"})"};
      return Answer{429, R"({"error":"slow down"})"};
    };
    auto started = co_await pairStart(Context::background(), server.base(), "PC");
    CO_ASSERT_TRUE(started);
    EXPECT_EQ(started->code, "ABCD2345");
    EXPECT_EQ(started->poll, "p1");
    EXPECT_EQ(started->via, server.base());
    auto refused = co_await pairStart(Context::background(), server.base(), "PC");
    CO_ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is(kPairStartRefused));
    EXPECT_EQ(refused.error().message(), "pair start refused: 429 slow down");
  });
}

TEST(PairingClient, UnreachableServerIsATransportFailure) {
  runTask([&](auto ex) -> Task<void> {
    std::string base;
    {
      // Leaving the block stops the server, so base then names an address where it no longer
      // answers.
      ScriptedPairingServer gone(ex);
      base = gone.base();
    }
    auto r = co_await pairStart(Context::background(), base, "PC");
    CO_ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().is(kPairStartRefused));
  });
}

// pairWait against a poll script; each poll comes 2 s after the last.
struct PollCase {
  const char* what;
  std::function<Answer(int)> poll;
  int polls;            // answered polls until the wait ends
  std::string token;    // on success
  std::string error;    // the error's text otherwise
};

// Thirty failed polls in a row end the wait, and a 202 starts the count again: 19 failures, a 202
// on poll 20 and 30 more failures make 50 polls. A 200 without a token counts as a failure too,
// while a 410 ends the wait at once with the server's own error text.
TEST(PairingClient, PollWaitsEveryTwoSecondsUntilAnAnswerEndsIt) {
  PollCase cases[] = {
      {"confirmed after a long wait", [](int n) { return n < 40 ? Answer{202, "{}"} : Answer{200, R"({"token":"tk","account":"acme"})"}; },
       40, "tk", ""},
      {"expired", [](int n) { return n < 3 ? Answer{202, "{}"} : Answer{410, R"({"error":"PAIRING_EXPIRED"})"}; }, 3, "",
       "PAIRING_EXPIRED"},
      {"thirty failures in a row", always(500, "boom"), 30, "", "pair poll: HTTP 500"},
      {"a 202 resets the failures", [](int n) { return n == 20 ? Answer{202, "{}"} : Answer{500, ""}; }, 50, "",
       "pair poll: HTTP 500"},
      {"200 without a token is a failure", always(200, "{}"), 30, "", "pair poll: HTTP 200"},
  };
  for (const auto& c : cases) {
    timing::ScopedManualClock clock;
    runTask([&](auto ex) -> Task<void> {
      ScriptedPairingServer server(ex);
      server.answers["/v1/pair/poll"] = c.poll;
      std::optional<Result<Paired>> result;
      // Spawned, not awaited: pairWait sleeps on the manual clock, which the loop below has to
      // move.
      asio::co_spawn(ex, [&]() -> Task<void> {
        result = co_await pairWait(Context::background(), server.base(), "p 1");
      }, asio::detached);
      while (!result) {
        if (!co_await advanceWhenWaiting(*clock, seconds(2))) break;
        // The clock must not move while a poll is under way, so wait until pairWait has ended or
        // is asleep for its next 2 seconds.
        co_await dorv::testing::eventually([&] { return result || clock->pendingAt(clock->now() + seconds(2)); });
      }
      CO_ASSERT_TRUE(result.has_value());
      EXPECT_EQ(server.calls["/v1/pair/poll"], c.polls) << c.what;
      if (c.token.empty()) {
        CO_ASSERT_FALSE(*result);
        EXPECT_EQ(result->error().message(), c.error) << c.what;
      } else {
        CO_ASSERT_TRUE(*result);
        EXPECT_EQ((*result)->token, c.token);
        EXPECT_EQ((*result)->account, "acme");
      }
    });
  }
}

}  // namespace
}  // namespace dorv::agent::pairing::testing
