/*
 * Tests Relays in three parts: which offered relays are kept, how the loop measures round trips,
 * and how streams through a relay or the control server are opened. A changed list wakes the loop,
 * the loop asks the Prober, and the resulting map goes out in the agent's next hello. The list and
 * loop tests use a manual clock and scripted probes. The stream tests run a whole agent against
 * two local WebSocket servers on a sped-up real clock. Both fixtures put shared process state back
 * when they end, so tests do not affect each other.
 */
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "agent/control/agent.h"
#include "agent/control/current_server.h"
#include "agent/relays/relays.h"
#include "base/clock.h"
#include "proto/catalogue.h"
#include "proto/codec.h"
#include "support/background_run.h"
#include "support/log_capture.h"
#include "support/manual_time.h"
#include "support/run_task.h"
#include "support/ws_received.h"
#include "support/ws_test_server.h"

namespace dorv::agent {
namespace {

using dorv::testing::advanceToNext;
using dorv::testing::advanceWhenWaiting;
using dorv::testing::eventually;
using dorv::testing::realPause;
using dorv::testing::received;
using dorv::testing::runTask;
using dorv::testing::ScopedLogCapture;
using dorv::testing::WsTestServer;
using std::chrono::milliseconds;
using namespace asio::experimental::awaitable_operators;

// Predicates are named: g++ 12 destroys a lambda temporary inside a co_await twice.

HostFacts fakeHost() {
  // Fixed answers, so that an agent under test does not depend on the computer it runs on.
  return HostFacts{[] { return std::string("pc-1"); }, [] { return std::string("10.0.19045"); },
                   []() -> Result<std::set<std::string>> { return std::set<std::string>{}; }};
}

proto::Relay relayAt(std::string name, std::string url, std::string ticket = "tk") {
  return proto::Relay{std::move(name), std::move(url), std::move(ticket)};
}

// Keeps the order of the list, which the tests compare as well.
std::vector<std::string> names(const std::vector<proto::Relay>& relays) {
  std::vector<std::string> out;
  for (const auto& r : relays) out.push_back(r.Name);
  return out;
}

class RelaysTest : public ::testing::Test {
 protected:
  // The current server is kept outside the agent and would otherwise carry over into the next
  // test.
  void TearDown() override { setCurrentServer(""); }
  timing::ScopedManualClock clock;
  // Gives the agent an executor and is never run here; the loops under test run on the executor of
  // runTask.
  asio::io_context io;
};

TEST_F(RelaysTest, ListKeepsUsableRelaysAndWakesTheLoopOnlyOnChange) {
  auto agent = Agent::New(io.get_executor(), {}, fakeHost());
  Relays relays(*agent);
  const auto r1 = relayAt("r1", "https://r1.example.net/");
  const auto r2 = relayAt("r2", "https://r2.example.net:8443/base");
  struct Step {
    const char* name;
    std::vector<proto::Relay> offered;
    std::vector<std::string> kept;
    bool wakes;
  };
  // The steps share one Relays, so each is compared with the list that the step before it left.
  // Dropped are the name "main", an empty name, schemes other than https, a URL without a host and
  // text that is no URL. Order and ticket are part of the comparison.
  const Step steps[] = {
      {"nothing usable, list was empty",
       {relayAt("main", "https://m.example.net"), relayAt("", "https://e.example.net"),
        relayAt("plain", "http://p.example.net"), relayAt("hostless", "https://"),
        relayAt("junk", "not a url"), relayAt("wss", "wss://w.example.net")},
       {},
       false},
      {"two usable among bad ones", {relayAt("main", "https://m.example.net"), r1, r2}, {"r1", "r2"}, true},
      {"the same list again", {r1, r2}, {"r1", "r2"}, false},
      {"another order", {r2, r1}, {"r2", "r1"}, true},
      {"a new ticket", {r2, relayAt("r1", "https://r1.example.net/", "tk2")}, {"r2", "r1"}, true},
      {"none left", {}, {}, true},
      {"still none", {relayAt("main", "https://m.example.net")}, {}, false},
  };
  for (const auto& step : steps) {
    relays.setRelays(step.offered);
    EXPECT_EQ(names(relays.relayList()), step.kept) << step.name;
    // Taking the kick also clears it: the step with the same list would otherwise still see the
    // wake-up of the step before.
    EXPECT_EQ(relays.takeRelayKick(), step.wakes) << step.name;
  }
}

// Probes answer from a script keyed by URL; each round's answers are set before its wake-up.
struct ScriptedProbes {
  // A URL without an entry answers 0, the value that stands for an unreachable relay in these
  // tests.
  std::map<std::string, int64_t> answers;
  std::vector<std::string> asked;

  Prober prober() {
    return [this](Context, std::string url) -> Task<int64_t> {
      asked.push_back(url);
      co_return answers[url];
    };
  }
};

TEST_F(RelaysTest, RttLoopMeasuresOnWakeUpsAndKeepsSmallDrifts) {
  ScopedLogCapture logs;
  ScriptedProbes probes;
  // The trailing slash here and the two on r1 below must not show up in the probed URLs, which are
  // compared in full.
  auto core = Agent::New(io.get_executor(), {.Server = "https://own.example.org/"}, fakeHost());
  Relays relays(*core);
  relays.setProber(probes.prober());
  const std::string main = "https://own.example.org/healthz";
  const std::string r1 = "https://r1.example.net/v1/relay/ping";
  const std::string r2 = "https://r2.example.net/v1/relay/ping";
  auto round = [&](int64_t m, int64_t a, int64_t b) { probes.answers = {{main, m}, {r1, a}, {r2, b}}; };

  runTask([&](asio::any_io_executor ex) -> Task<void> {
    // Set before the loop starts, so only the 3-second first round can pick it up.
    relays.setRelays({relayAt("r1", "https://r1.example.net//"), relayAt("r2", "https://r2.example.net")});
    // Takes the wake-up that setRelays left, so the loop finds none when it starts and its first
    // round waits for the 3 seconds.
    EXPECT_TRUE(relays.takeRelayKick());
    round(40, 100, 7);
    auto ctx = Context::background().withCancel();
    TaskGroup tasks(ex, "test");
    tasks.spawn("rtt", relays.rttLoop(ctx));

    CO_ASSERT_TRUE(co_await advanceWhenWaiting(*clock, std::chrono::seconds(3)));
    std::function<bool()> firstRoundDone = [&] { return probes.asked.size() == 3; };
    EXPECT_TRUE(co_await eventually(firstRoundDone));
    // The server is asked first and then the relays in list order.
    EXPECT_EQ(probes.asked, (std::vector<std::string>{main, r1, r2}));
    EXPECT_EQ(relays.rttCopy(), (relay::RttMap{{"main", 40}, {"r1", 100}, {"r2", 7}}));
    auto logged = logs->withMessage("relay RTT");
    // Checked before logged[0] is read, as a failed check leaves the coroutine here.
    CO_ASSERT_TRUE(logged.size() == 1);
    EXPECT_EQ(std::get<std::string>(*testing::LogCapture::attr(logged[0], "ms")), "map[main:40 r1:100 r2:7]");

    struct Round {
      const char* name;
      int64_t main, r1, r2;
      relay::RttMap want;
    };
    // A value is replaced when it moves by more than 5 ms and by more than a fifth. 40 to 44 is 4
    // ms and stays; 100 to 119 is 19 ms, but a fifth is 20, so it stays too; 100 to 121 is 21 and
    // is taken. That last step also shows that values are compared with the map and not with the
    // last measurement: from 119 it would be a change of 2.
    const Round rounds[] = {
        {"small drifts keep the map", 44, 119, 7, {{"main", 40}, {"r1", 100}, {"r2", 7}}},
        {"a change over 5 ms and a fifth", 40, 121, 7, {{"main", 40}, {"r1", 121}, {"r2", 7}}},
        {"an unreachable relay", 40, 121, 0, {{"main", 40}, {"r1", 121}, {"r2", 0}}},
    };
    for (const auto& r : rounds) {
      round(r.main, r.r1, r.r2);
      // Read before the list changes, since the changed list sets off the round that is being
      // counted.
      const size_t before = probes.asked.size();
      // A changed ticket is a changed list: it wakes the loop.
      relays.setRelays({relayAt("r1", "https://r1.example.net//", r.name), relayAt("r2", "https://r2.example.net")});
      std::function<bool()> roundDone = [&] { return probes.asked.size() == before + 3; };
      EXPECT_TRUE(co_await eventually(roundDone)) << r.name;
      // The last probe is asked before the map is updated, so the map gets up to 200 ms more to
      // reach the wanted state.
      std::function<bool()> settled = [&] { return relays.rttCopy() == r.want; };
      EXPECT_TRUE(co_await eventually(settled, milliseconds(200))) << r.name;
    }
    // The first round, the change to 121 and the lost relay. The round of small drifts logs
    // nothing, which the map alone could not show, as it looks the same before and after.
    EXPECT_EQ(logs->withMessage("relay RTT").size(), 3u);

    // Without relays nothing is probed, not even the server, and the map stays; the next
    // regular round, 10 minutes on, finds nothing to probe either.
    const size_t before = probes.asked.size();
    relays.setRelays({});
    CO_ASSERT_TRUE(co_await advanceWhenWaiting(*clock, std::chrono::minutes(10)));
    // Real time, so that a probe started by mistake would have the chance to show up before the
    // count is compared.
    co_await realPause(milliseconds(20));
    EXPECT_EQ(probes.asked.size(), before);
    EXPECT_EQ(relays.rttCopy(), (relay::RttMap{{"main", 40}, {"r1", 121}, {"r2", 0}}));
    // The loop does not end by itself: cancel first, then join, so that it is finished before the
    // objects it uses go away.
    ctx.cancel();
    co_await tasks.join();
  });
}

TEST_F(RelaysTest, RttLoopWithoutRelaysNeverProbes) {
  ScriptedProbes probes;
  auto core = Agent::New(io.get_executor(), {.Server = "https://own.example.org"}, fakeHost());
  Relays relays(*core);
  relays.setProber(probes.prober());
  runTask([&](asio::any_io_executor ex) -> Task<void> {
    auto ctx = Context::background().withCancel();
    TaskGroup tasks(ex, "test");
    tasks.spawn("rtt", relays.rttLoop(ctx));
    // The first round, then the next one 10 minutes later.
    CO_ASSERT_TRUE(co_await advanceWhenWaiting(*clock, std::chrono::seconds(3)));
    CO_ASSERT_TRUE(co_await advanceWhenWaiting(*clock, std::chrono::minutes(10)));
    co_await realPause(milliseconds(20));
    EXPECT_TRUE(probes.asked.empty());
    // No map at all, which is different from a map of zeros: nothing has been measured yet.
    EXPECT_FALSE(relays.rttCopy());
    ctx.cancel();
    co_await tasks.join();
  });
}

// An agent connected to a control server, with a relay beside it.
// Real sockets with a stream deadline between them: a scaled real clock, since moving a manual
// one past the relay's acknowledgement also moves it past the control channel's keep-alive.
class RelayStreams : public ::testing::Test {
 protected:
  // At 200 times the speed, the 20-second wait for an acknowledgement takes about a tenth of a
  // second.
  void SetUp() override { timing::setScale(200); }
  void TearDown() override {
    timing::setScale(1);
    setCurrentServer("");
  }

  // Runs `body` while the agent's control channel is up.
  template <class F>
  void withAgent(F body) {
    // The body's first argument is the Relays, though the tests name it agent. The agent is
    // stopped before the two servers, so it does not see them go away and try to reconnect.
    runTask([&](asio::any_io_executor ex) -> Task<void> {
      WsTestServer control(ex);
      WsTestServer relay(ex);
      auto agent = Agent::New(ex, {.Server = control.baseUrl(), .Token = "tok"}, fakeHost());
      auto relays = std::make_shared<Relays>(*agent);
      agent->add(relays);
      dorv::testing::BackgroundRun run;
      run.start(ex, [agent](Context ctx) { return agent->Run(ctx); });
      // The first text on the control channel shows that the agent is connected; before that the
      // body could not rely on messages getting through.
      std::function<bool()> up = [&] { return !control.texts.empty(); };  // the hello
      CO_ASSERT_TRUE(co_await eventually(up));
      co_await body(*relays, control, relay);
      CO_ASSERT_TRUE(co_await run.stop());
      control.stop();
      relay.stop();
    });
  }
};

// The relay's first binary message is its acknowledgement.
Task<void> acknowledge(WsTestServer& relay, std::optional<std::string> ack) {
  // There is nobody to send to until the relay has accepted the stream. Without an ack this just
  // waits for the connection and leaves the importer unanswered.
  std::function<bool()> connected = [&] { return relay.accepted == 1; };
  EXPECT_TRUE(co_await eventually(connected));
  if (ack) relay.sendBinary(*ack);
}

TEST_F(RelayStreams, ImporterClaimsItsStreamAndWaitsForTheAcknowledgement) {
  struct Case {
    const char* name;
    std::optional<std::string> ack;
    std::function<bool(const Error&)> wantErr;  // none: the stream is usable
  };
  // The explicit length of 1 matters for the zero byte: built from the literal alone, the string
  // would end before it and be empty.
  const Case cases[] = {
      {"acknowledged", std::string("\x01", 1), nullptr},
      {"sends 0", std::string("\x00", 1), [](const Error& e) { return e.is(kBadRelayAck); }},
      {"never answers", std::nullopt, [](const Error& e) { return e.is(net::kTimeout); }},
  };
  for (const auto& c : cases) {
    withAgent([&](Relays& agent, WsTestServer& control, WsTestServer& relay) -> Task<void> {
      const auto via = relayAt("r1", relay.baseUrl() + "/", "t/1");
      auto ctx = Context::background().withCancel();
      const auto started = timing::now();
      // Both have to run at the same time: importRelay returns only after the acknowledgement that
      // the other side sends, so awaiting them one after the other would end in the timeout.
      auto stream = co_await (agent.importRelay(ctx, "s1", 7, via) && acknowledge(relay, c.ack));
      const auto took = timing::now() - started;

      CO_ASSERT_TRUE(relay.upgrades.size() == 1);
      const auto& target = relay.upgrades[0].target;
      // 17 characters up to "stream=", 32 for the stream id and 13 for "&ticket=t%2F1", where the
      // slash of the ticket is escaped: 62 in all.
      EXPECT_EQ(target.size(), 62u) << target;
      EXPECT_TRUE(target.starts_with("/v1/relay?stream=")) << target;
      EXPECT_TRUE(target.ends_with("&ticket=t%2F1")) << target;
      const std::string streamId = target.substr(17, 32);
      EXPECT_EQ(streamId.find_first_not_of("0123456789abcdef"), std::string::npos) << streamId;
      // The ticket is the credential for a relay; the agent's own token must not be sent to it.
      EXPECT_FALSE(relay.upgrades[0].headers.contains("authorization"));

      auto wants = received(control, proto::type::kStreamWant);
      // The control server is told the same stream id that the relay got, along with the session
      // and generation passed to importRelay, so the two ends can be matched.
      CO_ASSERT_TRUE(wants.size() == 1);
      EXPECT_EQ(wants[0].Session, "s1");
      EXPECT_EQ(wants[0].Stream, streamId);
      EXPECT_EQ(wants[0].Gen, 7);

      if (c.wantErr) {
        CO_ASSERT_FALSE(stream);
        EXPECT_TRUE(c.wantErr(stream.error())) << c.name << ": " << stream.error().message();
        if (!c.ack) {
          // Guards against a timeout that comes too early, for example from a shorter connection
          // deadline; the limit is scaled like the clock.
          EXPECT_GE(took, timing::scaled(std::chrono::seconds(20))) << c.name;
        }
        co_return;
      }
      CO_ASSERT_TRUE(stream);
      // The acknowledgement is consumed; what follows is the session's bytes, with no deadline.
      relay.sendBinary("usbip");
      // Exactly the length of "usbip": an acknowledgement byte left in the stream would come first
      // and shift the text.
      Bytes got(5);
      EXPECT_FALSE(co_await net::readFull(**stream, got));
      EXPECT_EQ(asText(got), "usbip");
      EXPECT_FALSE(co_await (*stream)->write(asBytes("back")));
      std::function<bool()> arrived = [&] { return relay.binaries.size() == 1; };
      EXPECT_TRUE(co_await eventually(arrived));
      (*stream)->close();
    });
  }
}

TEST_F(RelayStreams, ExporterAndServerStreamsCarryTheirCredentials) {
  withAgent([&](Relays& agent, WsTestServer& control, WsTestServer& relay) -> Task<void> {
    auto ctx = Context::background().withCancel();
    // With no stream id the parameter is left out of the URL altogether, as the target below
    // shows.
    auto exported = co_await agent.dialRelay(ctx, relayAt("r1", relay.baseUrl(), "tk"), "");
    CO_ASSERT_TRUE(exported);
    CO_ASSERT_TRUE(relay.upgrades.size() == 1);
    EXPECT_EQ(relay.upgrades[0].target, "/v1/relay?ticket=tk");
    EXPECT_FALSE(relay.upgrades[0].headers.contains("authorization"));
    // The exporter reads no acknowledgement: the first bytes are the session's.
    relay.sendBinary("\x01" "data");
    Bytes got(5);
    EXPECT_FALSE(co_await net::readFull(**exported, got));
    // The literal is split because "d" and "a" are hex digits and would be read as part of the
    // \x01 escape.
    EXPECT_EQ(asText(got), std::string("\x01" "data"));

    const std::map<std::string, std::string> query{{"token", "t9"}, {"stream", "s9"}};
    auto viaServer = co_await agent.serverStream(ctx, query);
    CO_ASSERT_TRUE(viaServer);
    // The first upgrade on the control server is the agent's own channel, so the new stream is at
    // index 1.
    CO_ASSERT_TRUE(control.upgrades.size() == 2);
    // The map sorts its keys, so stream comes before token whatever the order above. Unlike a
    // relay, the agent's own server also gets the bearer token.
    EXPECT_EQ(control.upgrades[1].target, "/v1/stream?stream=s9&token=t9");
    EXPECT_EQ(control.upgrades[1].headers["authorization"], "Bearer tok");

    // The streams live as long as the caller's context.
    ctx.cancel();
    Bytes buf(1);
    // The cancelled context ends a read on either stream with an error, though neither server has
    // closed its side.
    EXPECT_FALSE(co_await (*exported)->readSome(buf));
    EXPECT_FALSE(co_await (*viaServer)->readSome(buf));
  });
}

TEST_F(RelayStreams, WelcomeRelaysLeadToAHelloWithTheirRoundTrips) {
  withAgent([&](Relays& agent, WsTestServer& control, WsTestServer&) -> Task<void> {
    ScriptedProbes probes;
    // Scripted before the welcome goes out, because the new list wakes the loop, which then asks
    // for both URLs.
    probes.answers = {{control.baseUrl() + "/healthz", 12}, {"https://r1.example.net/v1/relay/ping", 30}};
    agent.setProber(probes.prober());
    control.sendText(R"({"v":1,"type":"welcome","relays":[{"name":"r1","url":"https://r1.example.net","ticket":"x"}]})");
    // The hello sent on connecting comes before any measurement, so this looks at the latest one
    // and waits until it carries round trips.
    std::function<bool()> helloWithRtt = [&] {
      auto hellos = received(control, proto::type::kHello);
      return !hellos.empty() && hellos.back().Info && !hellos.back().Info->RTT.empty();
    };
    CO_ASSERT_TRUE(co_await eventually(helloWithRtt));
    auto hello = received(control, proto::type::kHello).back();
    // The control server appears under "main", next to the relay's own name.
    EXPECT_EQ(hello.Info->RTT, (std::map<std::string, int64_t>{{"main", 12}, {"r1", 30}}));
  });
}

}  // namespace
}  // namespace dorv::agent
