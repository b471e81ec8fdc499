/*
 * Tests the agent core with a fake dialer in place of a network: how it builds socket URLs, picks
 * its server, cleans the watch list, turns failed dials into errors and hands messages to
 * subsystems. Coroutines are driven by `runTask`, and `io` lends its executor to the agents. The
 * current server set through `setCurrentServer` is shared beyond a single agent, so the fixture
 * clears it after each test.
 */
#include <gtest/gtest.h>

#include "agent/apps/watched_apps.h"
#include "agent/control/agent.h"
#include "agent/control/current_server.h"
#include "agent/control/errors.h"
#include "agent/control/ws_url.h"
#include "support/run_task.h"

namespace dorv::agent {
namespace {

using testing::runTask;

// The second case covers several rules: both trailing slashes go, the `std::map` puts `session`
// before `stream` whatever order they are written in, and the space becomes `+`. In the third, the
// slash inside the ticket is escaped as `%2F`.
TEST(WsURL, SwapsTheSchemeAndSortsTheQuery) {
  struct Case {
    const char* base;
    const char* path;
    std::map<std::string, std::string> query;
    const char* want;
  };
  const Case cases[] = {
      {"https://link.example.com/", "/v1/agent", {}, "wss://link.example.com/v1/agent"},
      {"http://127.0.0.1:8080//", "/v1/stream", {{"stream", "s1"}, {"session", "a b"}},
       "ws://127.0.0.1:8080/v1/stream?session=a+b&stream=s1"},
      {"https://h", "/v1/relay", {{"ticket", "t/1"}}, "wss://h/v1/relay?ticket=t%2F1"},
      // A scheme in capitals is the same scheme; the host keeps its letters.
      {"HTTPS://Relay.example.net", "/v1/relay", {}, "wss://Relay.example.net/v1/relay"},
      {"Http://127.0.0.1:9", "/v1/agent", {}, "ws://127.0.0.1:9/v1/agent"},
  };
  for (const auto& c : cases) EXPECT_EQ(wsURL(c.base, c.path, c.query), c.want) << c.base;
}

class AgentTest : public ::testing::Test {
 protected:
  // Without this, an address left by one test would replace the configured server that
  // `DialMapsRefusalAndRevocation` expects.
  void TearDown() override { setCurrentServer(""); }
  asio::io_context io;
};

TEST_F(AgentTest, ServerAndRehostFollowTheServerReached) {
  auto a = Agent::New(io.get_executor(), {.Server = "https://own.example.org/"});
  EXPECT_EQ(a->server(), "https://own.example.org");
  const std::string download = "https://link2.linkvane.com/dl/agent.zip?v=2";
  EXPECT_EQ(a->rehost(download), download);  // nothing reached yet

  // From here the reached server takes over from the configured one. `rehost` swaps the host but
  // keeps path and query, and returns foreign hosts and unparsable text unchanged.
  setCurrentServer("https://usb.kestram.com");
  EXPECT_EQ(a->server(), "https://usb.kestram.com");
  EXPECT_EQ(a->rehost(download), "https://usb.kestram.com/dl/agent.zip?v=2");
  EXPECT_EQ(a->rehost("https://dorv.kestram.com/dl/x"), "https://usb.kestram.com/dl/x");
  EXPECT_EQ(a->rehost("https://elsewhere.example.org/dl/x"), "https://elsewhere.example.org/dl/x");
  EXPECT_EQ(a->rehost("not a url"), "not a url");
}

TEST_F(AgentTest, SetWatchCleansCapsAndSorts) {
  auto core = Agent::New(io.get_executor(), {});
  WatchedApps apps(*core);
  auto* a = &apps;
  a->setWatch({"  Notepad.EXE ", "", "   ", "calc.exe"});
  EXPECT_EQ(a->watchList(), (std::vector<std::string>{"calc.exe", "notepad.exe"}));

  std::vector<std::string> many;
  // Equal-length numbers sort as text in counting order, so the 64 names kept run from p100 to
  // p163 (100 + 64 - 1).
  for (int i = 100; i < 200; ++i) many.push_back("p" + std::to_string(i));
  a->setWatch(many);
  auto list = a->watchList();
  ASSERT_EQ(list.size(), 64u);
  EXPECT_EQ(list.front(), "p100");
  EXPECT_EQ(list.back(), "p163");  // the first 64 given, not the first 64 after sorting
}

// 401, 403 and 503 count as a refusal and 410 as a revoked machine; 500 and 0 pass the dialer's
// own error through with neither code set.
TEST_F(AgentTest, DialMapsRefusalAndRevocation) {
  struct Case {
    int status;
    bool refused;
    bool revoked;
    const char* text;
  };
  const Case cases[] = {
      {401, true, false, "REFUSED: machine token not accepted: HTTP 401"},
      {403, true, false, "REFUSED: machine token not accepted: HTTP 403"},
      {503, true, false, "REFUSED: machine token not accepted: HTTP 503"},
      {410, false, true, "MACHINE_REVOKED: this computer was removed from its account"},
      {500, false, false, "websocket: bad handshake"},
      {0, false, false, "websocket: bad handshake"},
  };
  for (const auto& c : cases) {
    auto a = Agent::New(io.get_executor(), {.Server = "https://own.example.org", .Token = "tok"});
    std::string dialled;
    net::WsDialOptions seen;
    // Fails with the same error in each case, so the differing results can come only from
    // `c.status`.
    a->setDialer([&](Context, std::string url, net::WsDialOptions o) -> Task<net::WsDial> {
      dialled = url;
      seen = o;
      co_return net::WsDial{nullptr, Error::make("websocket: bad handshake"), c.status};
    });
    runTask([&](auto) -> Task<void> {
      auto r = co_await a->dial(Context::background(), a->server(), "/v1/agent", {});
      // The usual `ASSERT_FALSE` leaves with a plain `return`, which a coroutine may not contain.
      CO_ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.text);
      EXPECT_EQ(r.error().is(kRefused), c.refused);
      EXPECT_EQ(r.error().is(kMachineRevoked), c.revoked);
    });
    EXPECT_EQ(dialled, "wss://own.example.org/v1/agent");
    ASSERT_EQ(seen.headers.size(), 1u);
    EXPECT_EQ(seen.headers[0].first, "Authorization");
    EXPECT_EQ(seen.headers[0].second, "Bearer tok");
    EXPECT_EQ(seen.readLimit, 1u << 20);
  }
}

// Handles the types it was made with and records what reached it.
struct Handles final : Subsystem {
  explicit Handles(std::vector<std::string> types) : types(std::move(types)) {}
  std::vector<std::pair<std::string, Handler>> handlers() override {
    std::vector<std::pair<std::string, Handler>> out;
    for (const auto& t : types) {
      // Captures `this`, so the object must outlive the registered handlers. The type is taken
      // from the message, which makes a wrongly routed one show up in `got`.
      out.emplace_back(t, [this](Context, proto::Msg m) -> Task<void> {
        got.push_back(m.Type + " " + m.Session);
        co_return;
      });
    }
    return out;
  }
  std::vector<std::string> types;
  std::vector<std::string> got;
};

TEST_F(AgentTest, EachTypeReachesTheOneSubsystemThatRegisteredIt) {
  auto a = Agent::New(io.get_executor(), {});
  auto sessions = std::make_shared<Handles>(std::vector<std::string>{"session.export", "session.detach"});
  auto files = std::make_shared<Handles>(std::vector<std::string>{"files.req"});
  a->add(sessions);
  a->add(files);
  runTask([&](auto) -> Task<void> {
    // `no.such.type` has no handler and must pass without an effect. The expected lists follow
    // this sending order, not the order of registration.
    for (const char* type : {"session.detach", "files.req", "no.such.type", "session.export"}) {
      proto::Msg m;
      m.Type = type;
      m.Session = "s1";
      co_await a->handle(Context::background(), m);
    }
  });
  EXPECT_EQ(sessions->got, (std::vector<std::string>{"session.detach s1", "session.export s1"}));
  EXPECT_EQ(files->got, std::vector<std::string>{"files.req s1"});

  // A second claim on a type, or on "welcome" (the core's own), is a wiring fault.
  EXPECT_THROW(a->add(std::make_shared<Handles>(std::vector<std::string>{"files.req"})), std::logic_error);
  EXPECT_THROW(a->add(std::make_shared<Handles>(std::vector<std::string>{"welcome"})), std::logic_error);
}

}  // namespace
}  // namespace dorv::agent
