/*
 * Checks how a round-trip time is taken: fastestMillis reduces samples to whole milliseconds, and
 * probe sends its requests to a local server whose handler counts them and chooses the answers.
 * Zero is the result for a failure, which is why a successful measurement is never below 1.
 */
#include "relay/probe.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "support/run_task.h"
#include "support/ws_test_server.h"

namespace dorv::relay {
namespace {

using dorv::testing::runTask;
using dorv::testing::WsTestServer;
using std::chrono::microseconds;
using std::chrono::milliseconds;

TEST(FastestMillis, TruncatesAndNeverReportsZero) {
  struct Case {
    std::vector<timing::Duration> samples;
    int64_t want;
  };
  // The fastest sample decides: 400 µs truncates to 0 and is raised to 1, and 9900 µs gives 9, not
  // 10.
  const Case cases[] = {
      {{microseconds(400), milliseconds(12), milliseconds(9)}, 1},
      {{milliseconds(12), microseconds(9900), milliseconds(30)}, 9},
      {{milliseconds(250), milliseconds(251), milliseconds(250)}, 250},
  };
  for (const auto& c : cases) EXPECT_EQ(fastestMillis(c.samples), c.want);
}

// The warm-up request is slow on purpose; it must not count.
TEST(Probe, MeasuresTheFastestCountedRequest) {
  runTask([](asio::any_io_executor ex) -> Task<void> {
    WsTestServer server(ex);
    int requests = 0;
    std::set<std::string> connections;
    server.http = [&](const WsTestServer::Request& r) {
      EXPECT_EQ(r.target, "/healthz");
      // Gathers the distinct client addresses; one entry at the end means that all requests shared
      // a connection.
      connections.insert(r.remote);
      // 80 ms is also the upper bound checked below, so a probe that returned the warm-up's time
      // would fail.
      if (++requests == 1) std::this_thread::sleep_for(milliseconds(80));
      return WsTestServer::Answer{200, "ok\n"};
    };
    int64_t ms = co_await probe(Context::background(), server.baseUrl() + "/healthz");
    // One warm-up and three counted requests.
    EXPECT_EQ(requests, 4);
    EXPECT_EQ(connections.size(), 1u) << "the warm-up's connection carries the counted requests";
    EXPECT_GE(ms, 1);
    EXPECT_LT(ms, 80);
  });
}

TEST(Probe, AnyFailureGivesZero) {
  struct Case {
    const char* name;
    int failingRequest;  // which request answers 503 (0: none, the server is gone)
    int wantRequests;
  };
  const Case cases[] = {
      {"warm-up refused", 1, 1},
      {"third request refused", 3, 3},
      {"unreachable", 0, 0},
  };
  for (const auto& c : cases) {
    runTask([&](asio::any_io_executor ex) -> Task<void> {
      WsTestServer server(ex);
      int requests = 0;
      server.http = [&](const WsTestServer::Request&) {
        // Requests count from 1, so a failingRequest of 0 never matches.
        return WsTestServer::Answer{++requests == c.failingRequest ? 503 : 200, ""};
      };
      std::string url = server.baseUrl() + "/v1/relay/ping";
      if (c.failingRequest == 0) server.stop();
      EXPECT_EQ(co_await probe(Context::background(), url), 0) << c.name;
      // The first failure ends the probe: a refused third request means no fourth one is sent.
      EXPECT_EQ(requests, c.wantRequests) << c.name;
    });
  }
}

}  // namespace
}  // namespace dorv::relay
