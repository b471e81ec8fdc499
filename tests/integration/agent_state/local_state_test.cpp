#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <filesystem>

#include "agent/control/agent.h"
#include "agent/control/current_server.h"
#include "agent/control/local_state.h"
#include "agent/state/data_files.h"
#include "agent/state/e2e_key.h"
#include "agent/state/identity.h"
#include "base/crypto.h"
#include "base/files.h"
#include "e2e/keys.h"
#include "proto/catalogue.h"
#include "proto/codec.h"
#include "support/run_task.h"
#include "support/ws_test_server.h"

namespace dorv::agent {
namespace {

using dorv::testing::eventually;
using dorv::testing::runTask;
using dorv::testing::WsTestServer;

HostFacts fixedMachine() {
  return HostFacts{[] { return std::string("pc-1"); }, [] { return std::string("10.0.19045"); },
                   []() -> Result<std::set<std::string>> { return std::set<std::string>{}; }};
}

std::vector<proto::Msg> hellos(const WsTestServer& server) {
  std::vector<proto::Msg> out;
  for (const auto& t : server.texts) {
    auto m = proto::decode(t);
    if (m && m->Type == proto::type::kHello) out.push_back(*m);
  }
  return out;
}

std::string message(std::string type, std::string machine = "", std::string body = "") {
  proto::Msg m;
  m.Type = std::move(type);
  m.Machine = std::move(machine);
  m.Account = "Acme Corp";
  m.Name = "Office PC";
  m.Body = std::move(body);
  return proto::encode(m);
}

// An agent core with the local-state wiring, running against a test server, with the data
// folder in a fresh temporary directory.
class LocalState : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / ("dorv-local-state-" + randomHex(6));
    std::filesystem::create_directories(dir);
    setMachineFilePath((dir / "machine.json").string());
    timing::setScale(200);
  }
  void TearDown() override {
    timing::setScale(1);
    setMachineFilePath("");
    setCurrentServer("");
    std::filesystem::remove_all(dir);
  }

  std::string read(const char* name) const {
    auto bytes = readFile((dir / name).string());
    return bytes.ok() ? *bytes : "";
  }

  std::shared_ptr<Agent> start(asio::any_io_executor ex, const WsTestServer& server) {
    AgentHooks hooks;
    useLocalState(hooks);
    auto agent = Agent::New(ex, {.Server = server.baseUrl(), .Token = "t"}, fixedMachine(), hooks);
    asio::co_spawn(ex, [agent, ctx = run]() -> Task<void> { co_await agent->Run(ctx); }, asio::detached);
    return agent;
  }

  std::filesystem::path dir;
  Context run = Context::background().withCancel();
};

TEST_F(LocalState, WelcomeWritesThePublicFileAndRenewsTheClaimOncePerConnection) {
  runTask([&](auto ex) -> Task<void> {
    WsTestServer server(ex);
    // The request after the two welcomes is handled after both, so its file marks that they were.
    server.greet = [](int connection) {
      std::string marker = R"({"connection":)" + std::to_string(connection) + "}";
      return std::vector<std::string>{message("welcome", "m1"), message("welcome", "m1"),
                                      message("device.request", "", marker)};
    };
    auto agent = start(ex, server);

    CO_ASSERT_TRUE(co_await eventually([&] { return read("request.json") == R"({"connection":1})"; }));
    auto first = hellos(server);
    CO_ASSERT_TRUE(first.size() == 2u);
    const proto::Info& info = *first[1].Info;
    EXPECT_EQ(info.Claim, sha256Hex(asBytes(read("claim"))));
    EXPECT_EQ(read("claim").size(), 48u);
    EXPECT_NE(first[0].Info->Claim, info.Claim);
    EXPECT_EQ(info.E2E, e2ePub());
    EXPECT_EQ(info.E2E.size(), 64u);
    EXPECT_EQ(info.HW, HardwareID());
    EXPECT_EQ(read("machine.json"), R"({"e2e":")" + e2e::Fingerprint(e2ePub()) +
                                        R"(","machine":"m1","name":"Office PC","server":")" +
                                        server.baseUrl() + R"("})");

    server.drop();
    CO_ASSERT_TRUE(co_await eventually([&] { return read("request.json") == R"({"connection":2})"; }));
    auto all = hellos(server);
    CO_ASSERT_TRUE(all.size() == 4u);
    EXPECT_EQ(all[3].Info->Claim, sha256Hex(asBytes(read("claim"))));
    EXPECT_NE(all[3].Info->Claim, info.Claim);
    run.cancel();
    server.stop();
  });
}

TEST_F(LocalState, DeviceRequestKeepsOnlyJsonDocumentsUpTo4096Bytes) {
  struct Case {
    const char* name;
    std::string body;
    bool written;
  };
  const std::string padding(4096 - 2, 'x');
  const Case cases[] = {
      {"JSON object", R"({"device":"1-4","from":"Office PC"})", true},
      {"4096 bytes", "\"" + padding + "\"", true},
      {"4097 bytes", "\"" + padding + "x\"", false},
      {"plain text", "please share the printer", false},
  };
  runTask([&](auto ex) -> Task<void> {
    WsTestServer server(ex);
    start(ex, server);
    CO_ASSERT_TRUE(co_await eventually([&] { return server.accepted == 1; }));
    std::string expected;
    size_t rotations = 0;
    for (const auto& c : cases) {
      server.sendText(message("device.request", "", c.body));
      // A welcome for another machine renews the claim and says hello, after the request was
      // handled.
      server.sendText(message("welcome", "m" + std::to_string(++rotations)));
      CO_ASSERT_TRUE(co_await eventually([&] { return hellos(server).size() == rotations + 1; }));
      if (c.written) expected = c.body;
      EXPECT_EQ(read("request.json"), expected) << c.name;
    }
    run.cancel();
    server.stop();
  });
}

}  // namespace
}  // namespace dorv::agent
