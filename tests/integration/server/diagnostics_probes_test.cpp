// The server's side of diagnostics and neighbour probes, against agents played by the test.

#include <gtest/gtest.h>

#include <map>

#include "integration/server/server_fixture.h"
#include "proto/probe_token.h"

namespace dorv::server::testing {
namespace {

using dorv::testing::bearer;
using dorv::testing::httpCall;

TEST(ServerDiagnostics, ModeMetricsAndLogOfAComputerOfTheAccount) {
  ServerFixture server;
  auto [account, token] = server.account("erin");
  auto [other, otherToken] = server.account("frank");
  Issued pc = server.machine(account, "PC");
  json welcome;
  auto agent = server.agent(pc.token, json::object(), nullptr, &welcome);
  ASSERT_TRUE(agent);
  EXPECT_FALSE(welcome.value("diag", false));
  const std::string path = "/api/diag/" + pc.machine.id;

  // Switched on while connected: a new "welcome" says so at once, with the roles as before.
  auto on = httpCall(server.port(), "POST", path, R"({"on":true})", bearer(token));
  ASSERT_EQ(on.status, 200) << on.body;
  json again = readType(*agent, "welcome");
  EXPECT_TRUE(again.value("diag", false));
  EXPECT_TRUE(again.value("roles", false));

  agent->sendText(json{{"v", 1}, {"type", "diag.metrics"}, {"body", "not json"}}.dump());
  agent->sendText(json{{"v", 1}, {"type", "diag.metrics"}, {"body", R"({"rtt_ms":7})"}}.dump());
  ASSERT_EQ(httpCall(server.port(), "POST", path + "/log", "", bearer(token)).status, 202);
  EXPECT_FALSE(readType(*agent, "diag.logreq").empty());
  agent->sendText(json{{"v", 1}, {"type", "diag.log"}, {"body", "the log's tail"}}.dump());
  json shown = json::object();
  for (int i = 0; i < 200 && shown.value("log", "").empty(); ++i) {
    shown = bodyOf(httpCall(server.port(), "GET", path, "", bearer(token)));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(shown.value("diag", false));
  EXPECT_EQ(shown["metrics"], json({{"rtt_ms", 7}})) << "the malformed record was dropped";
  EXPECT_EQ(shown.value("log", ""), "the log's tail");
  EXPECT_GT(shown.value("metrics_at", int64_t(0)), 0);

  // Another account sees none of it; an offline computer cannot be asked.
  EXPECT_EQ(httpCall(server.port(), "GET", path, "", bearer(otherToken)).status, 404);
  EXPECT_EQ(httpCall(server.port(), "POST", path, R"({"on":false})", bearer(otherToken)).status, 404);
  agent.reset();
  int status = 0;
  for (int i = 0; i < 200 && status != 409; ++i) {
    status = httpCall(server.port(), "POST", path + "/log", "", bearer(token)).status;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(status, 409);
  // The next connection is welcomed in diagnostic mode.
  json next;
  auto back = server.agent(pc.token, json::object(), nullptr, &next);
  ASSERT_TRUE(back);
  EXPECT_TRUE(next.value("diag", false));
}

json listeningInfo(const std::string& cert, const std::string& addr) {
  return {{"lan", "ok"}, {"lan_cert", cert}, {"lan_addrs", {addr}}, {"lan_port", 3242}};
}

TEST(ServerProbes, TwoListeningComputersProbeEachOtherAndTheProbedSideReports) {
  ServerFixture server;
  auto [account, token] = server.account("gina");
  Issued a = server.machine(account, "A");
  Issued b = server.machine(account, "B");
  const std::string certA(64, 'a'), certB(64, 'b');
  auto agentA = server.agent(a.token, listeningInfo(certA, "198.18.0.2"));
  ASSERT_TRUE(agentA);
  auto agentB = server.agent(b.token, listeningInfo(certB, "198.18.0.3"));
  ASSERT_TRUE(agentB);

  // Each is told to expect the other and asked to probe it, in whichever order.
  auto both = [](WsClient& ws) {
    std::map<std::string, json> got;
    while (got.size() < 2) {
      auto m = ws.read();
      if (!m) break;
      json j = json::parse(m->data, nullptr, false);
      const std::string type = j.is_object() ? j.value("type", "") : "";
      if (type == "probe.expect" || type == "probe.ask") got[type] = j;
    }
    return got;
  };
  auto atA = both(*agentA);
  auto atB = both(*agentB);
  ASSERT_EQ(atA.size(), 2u);
  ASSERT_EQ(atB.size(), 2u);
  json expectAtA = atA["probe.expect"], askAtA = atA["probe.ask"], askAtB = atB["probe.ask"];
  json probeForB = json::parse(askAtA.value("body", ""), nullptr, false);
  json probeForA = json::parse(askAtB.value("body", ""), nullptr, false);
  EXPECT_EQ(probeForB.value("cert", ""), certB);
  EXPECT_EQ(probeForB["addrs"], json({"198.18.0.3"}));
  EXPECT_EQ(probeForB.value("port", 0), 3242);
  EXPECT_EQ(probeForA.value("cert", ""), certA);
  EXPECT_EQ(expectAtA.value("token", ""), proto::ProbeTokenHash(probeForA.value("token", "")));

  // B reached A: A, the probed one, reports it.
  agentA->sendText(json{{"v", 1}, {"type", "probe.result"},
                        {"body", json{{"token", probeForA.value("token", "")}, {"ok", true}}.dump()}}
                       .dump());
  std::optional<bool> reached;
  for (int i = 0; i < 200 && !reached; ++i) {
    reached = server.onServer([&] { return server.hub().probes().reaches(b.machine.id, a.machine.id); });
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(reached, true);
  EXPECT_EQ(server.onServer([&] { return server.hub().probes().reaches(a.machine.id, b.machine.id); }), std::nullopt)
      << "still awaited";
}

}  // namespace
}  // namespace dorv::server::testing
