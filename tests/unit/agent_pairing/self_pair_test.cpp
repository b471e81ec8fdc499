/*
 * Runs selfPair against a scripted HTTP server and checks what reaches the PairingSink. The path
 * under test tries an anonymous registration first, and when that gives no machine it asks for a
 * code, shows it and polls until a token arrives. Recorded keeps what the sink was given, while
 * Running holds a selfPair that works in the background. Tests that wait use a manual clock, moved
 * on by the length of the expected pause, so minutes of back-off take little real time.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <mutex>
#include <optional>

#include "agent/pairing/pairing_client.h"
#include "agent/pairing/self_pair.h"
#include "base/clock.h"
#include "support/log_capture.h"
#include "support/manual_time.h"
#include "support/run_task.h"
#include "unit/agent_pairing/scripted_pairing_server.h"

namespace dorv::agent::pairing::testing {
namespace {

using dorv::testing::advanceWhenWaiting;
using dorv::testing::eventually;
using dorv::testing::runTask;
using dorv::testing::ScopedLogCapture;
using std::chrono::seconds;

// What selfPair left behind; its calls come from the blocking pool.
struct Recorded {
  // Guards the fields below, which the sink writes from pool threads. The tests read them directly
  // once selfPair has returned; codeCount takes the lock itself.
  std::mutex mu;
  std::string savedServer, savedToken;
  std::vector<std::string> codes;
  std::string machineLine;

  // The callbacks hold a pointer to this object, so it must outlive the selfPair that uses them.
  PairingSink sink() {
    PairingSink s;
    s.saveToken = [this](const std::string& server, const std::string& token) {
      std::lock_guard lock(mu);
      savedServer = server;
      savedToken = token;
      // A default Error means success, so selfPair takes the token as saved.
      return Error();
    };
    s.showCode = [this](std::string_view, std::string_view code) {
      std::lock_guard lock(mu);
      codes.emplace_back(code);
    };
    s.writeMachineFile = [this](std::string_view server, std::string_view machine, std::string_view name,
                                std::string_view account) {
      std::lock_guard lock(mu);
      // Four fields joined by single spaces; a registration without an account therefore leaves a
      // space at the end of the line.
      machineLine = fmt::format("{} {} {} {}", server, machine, name, account);
    };
    return s;
  }
  size_t codeCount() {
    std::lock_guard lock(mu);
    return codes.size();
  }
};

// Numbers the codes by call, CODE1 with pollCODE1, then CODE2, so a test can see how many were
// handed out. Doubled braces are literal ones for fmt.
std::function<Answer(int)> startAnswers() {
  return [](int n) {
    std::string code = "CODE" + std::to_string(n);
    return Answer{201, fmt::format(R"({{"code":"{0}","poll":"poll{0}","url":"u"}})", code)};
  };
}

// Runs selfPair in the background; `done` holds its result.
struct Running {
  // Empty while selfPair runs. The optional keeps "not returned yet" apart from a returned Error
  // that means success.
  std::optional<Error> done;
  Context ctx = Context::background().withCancel();
  void start(asio::any_io_executor ex, std::string server, PairingSink sink) {
    // co_spawn keeps the lambda until the coroutine ends, so the captured copies of server and
    // sink stay valid for all of selfPair.
    asio::co_spawn(ex, [this, server, sink]() -> Task<void> { done = co_await selfPair(ctx, server, sink); },
                   asio::detached);
  }
  // True once selfPair returned.
  Task<bool> ended() {
    co_return co_await eventually([this] { return done.has_value(); });
  }
};

// selfPair against `server` through two polls 2 s apart: its result, none if it did not return.
Task<std::optional<Error>> pairedAfterTwoPolls(asio::any_io_executor ex, ScriptedPairingServer& server,
                                               Recorded& rec, timing::ManualClock& clock) {
  Running run;
  run.start(ex, server.base(), rec.sink());
  for (int i = 0; i < 2; ++i) {
    // False means that the clock could not be moved on as expected; the caller then gets no result
    // instead of a test that hangs.
    if (!co_await advanceWhenWaiting(clock, seconds(2))) co_return std::nullopt;
  }
  if (!co_await run.ended()) co_return std::nullopt;
  co_return run.done;
}

TEST(SelfPair, AnonymousRegistrationComesFirst) {
  ScopedLogCapture logs;
  runTask([&](auto ex) -> Task<void> {
    ScriptedPairingServer server(ex);
    server.answers["/v1/anon/register"] = always(201, R"({"token":"t1","machine":"m1","name":"PC"})");
    Recorded rec;
    // The two extra slashes must be gone from what is saved and from the request paths, which the
    // scripted server matches exactly.
    Error err = co_await selfPair(Context::background(), server.base() + "//", rec.sink());
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(rec.savedServer, server.base());
    EXPECT_EQ(rec.savedToken, "t1");
    EXPECT_EQ(rec.machineLine, server.base() + " m1 PC ");
    EXPECT_EQ(server.calls["/v1/pair/start"], 0);
    EXPECT_EQ(logs->withMessage("registered without an account").size(), 1u);
  });
}

TEST(SelfPair, WithoutAnonymousRegistrationACodeIsConfirmed) {
  timing::ScopedManualClock clock;
  ScopedLogCapture logs;
  runTask([&](auto ex) -> Task<void> {
    ScriptedPairingServer server(ex);
    // Nothing is scripted for /v1/anon/register, so the server answers 404, and selfPair goes on
    // to the code.
    server.answers["/v1/pair/start"] = startAnswers();
    server.answers["/v1/pair/poll"] = [](int n) {
      return n == 1 ? Answer{202, "{}"} : Answer{200, R"({"token":"t2","machine":"m2","name":"PC","account":"acme"})"};
    };
    Recorded rec;
    auto done = co_await pairedAfterTwoPolls(ex, server, rec, *clock);
    CO_ASSERT_TRUE(done);
    // The outer optional says that selfPair returned; the Error inside it must be empty for a
    // success.
    EXPECT_FALSE(*done);
    // The first poll's 202 means "not confirmed yet": polling goes on with the same code and no
    // second one is requested.
    EXPECT_EQ(rec.codes, std::vector<std::string>{"CODE1"});
    EXPECT_EQ(rec.savedToken, "t2");
    EXPECT_EQ(rec.machineLine, server.base() + " m2 PC acme");
    // A server without anonymous registration is no reason for a warning.
    EXPECT_TRUE(logs->withMessage("anonymous registration").empty());
    EXPECT_TRUE(logs->withMessage("anonymous registration refused: pairing by code").empty());
    EXPECT_EQ(logs->withMessage("waiting for pairing confirmation").size(), 1u);
    EXPECT_EQ(logs->withMessage("paired").size(), 1u);
  });
}

TEST(SelfPair, AnExpiredCodeIsReplacedAtOnceAndARefusedRegistrationFallsBack) {
  timing::ScopedManualClock clock;
  ScopedLogCapture logs;
  runTask([&](auto ex) -> Task<void> {
    ScriptedPairingServer server(ex);
    // 201 without a machine is no registration.
    server.answers["/v1/anon/register"] = always(201, R"({"token":"t"})");
    server.answers["/v1/pair/start"] = startAnswers();
    server.answers["/v1/pair/poll"] = [](int n) {
      return n == 1 ? Answer{410, R"({"error":"PAIRING_EXPIRED"})"} : Answer{200, R"({"token":"t3","machine":"m3"})"};
    };
    Recorded rec;
    // Two steps of 2 s cover both polls, so there is no room for a pause between the 410 and the
    // new code. A back-off there would use up the second step.
    auto done = co_await pairedAfterTwoPolls(ex, server, rec, *clock);
    CO_ASSERT_TRUE(done);
    EXPECT_FALSE(*done);
    EXPECT_EQ(rec.codes, (std::vector<std::string>{"CODE1", "CODE2"}));
    EXPECT_EQ(rec.savedToken, "t3");
    // Two codes and two logged refusals: the second round tries the registration again before it
    // falls back to a code.
    EXPECT_EQ(logs->withMessage("anonymous registration refused: pairing by code").size(), 2u);
  });
}

TEST(SelfPair, BacksOffWhileTheServerIsUnreachableOrRefuses) {
  timing::ScopedManualClock clock;
  ScopedLogCapture logs;
  runTask([&](auto ex) -> Task<void> {
    std::string gone;
    {
      // Started just to get an address; the server stops at the end of the block, so connections
      // to it fail afterwards.
      ScriptedPairingServer closed(ex);
      gone = closed.base();
    }
    Recorded rec;
    Running unreachable;
    unreachable.start(ex, gone, rec.sink());
    // The pause doubles from 5 s to 160 s; the next would be 320 s and is held at 300 s, where it
    // stays.
    for (int s : {5, 10, 20, 40, 80, 160, 300, 300}) CO_ASSERT_TRUE(co_await advanceWhenWaiting(*clock, seconds(s)));
    unreachable.ctx.cancel();
    CO_ASSERT_TRUE(co_await unreachable.ended());
    EXPECT_TRUE(unreachable.done->is(kCanceled));
    // At least one warning for each of the eight pauses. A ninth attempt may or may not have been
    // logged before the cancel, hence no exact number.
    EXPECT_GE(logs->withMessage("anonymous registration").size(), 8u);

    ScriptedPairingServer refusing(ex);
    refusing.answers["/v1/pair/start"] = always(403, R"({"error":"no"})");
    Running refused;
    refused.start(ex, refusing.base(), rec.sink());
    // A refusal by a server that does answer waits the full 300 s from the start, without the
    // climb from 5 s.
    CO_ASSERT_TRUE(co_await advanceWhenWaiting(*clock, seconds(300)));
    CO_ASSERT_TRUE(co_await advanceWhenWaiting(*clock, seconds(300)));
    // The first request and one after each of the two pauses.
    CO_ASSERT_TRUE(co_await eventually([&] { return refusing.calls["/v1/pair/start"] == 3; }));
    refused.ctx.cancel();
    CO_ASSERT_TRUE(co_await refused.ended());
    // Covers both runs, as they share rec: a code is shown only after the server has given one.
    EXPECT_EQ(rec.codeCount(), 0u);
  });
}

}  // namespace
}  // namespace dorv::agent::pairing::testing
