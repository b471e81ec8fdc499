/*
 * Runs a real agent against a test server and checks the files it keeps in its data folder. A
 * "welcome" must write machine.json and renew the claim, and a "device.request" must leave its
 * body in request.json if it is acceptable. The tests compare the files on disk with the hellos
 * that the server received, since a renewed claim is announced by a new hello. The path of the
 * data folder and the current server are process-wide, so the fixture sets the path before the
 * agent starts and clears both afterwards.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "agent/control/agent.h"
#include "agent/control/current_server.h"
#include "agent/local_state/local_state.h"
#include "agent/state/data_files.h"
#include "agent/state/e2e_key.h"
#include "agent/state/identity.h"
#include "base/clock.h"
#include "base/crypto.h"
#include "base/files.h"
#include "e2e/keys.h"
#include "proto/catalogue.h"
#include "proto/codec.h"
#include "support/background_run.h"
#include "support/manual_time.h"
#include "support/run_task.h"
#include "support/ws_test_server.h"

namespace dorv::agent {
namespace {

using dorv::testing::eventually;
using dorv::testing::runTask;
using dorv::testing::WsTestServer;

// Fixed answers keep the hellos independent of the computer that runs the tests. The last fact is
// a success with an empty set, not an error.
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

// Account and Name are filled in for every type; the "Office PC" set here is the name that
// machine.json has to show.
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
    // The agent's other files, such as claim and request.json, are found beside this one, so
    // setting the one path moves the whole data folder.
    setMachineFilePath((dir / "machine.json").string());
  }
  void TearDown() override {
    setMachineFilePath("");
    setCurrentServer("");
    std::filesystem::remove_all(dir);
  }

  // A missing file reads as "", just like an empty one.
  std::string read(const char* name) const {
    auto bytes = readFile((dir / name).string());
    return bytes.ok() ? *bytes : "";
  }

  std::shared_ptr<Agent> start(asio::any_io_executor ex, const WsTestServer& server) {
    auto agent = Agent::New(ex, {.Server = server.baseUrl(), .Token = "t"}, fixedMachine());
    // The qualified name picks the agent's own class; inside this fixture the bare name would mean
    // the fixture.
    agent->add(std::make_shared<::dorv::agent::LocalState>(*agent));
    run.start(ex, [agent](Context ctx) { return agent->Run(ctx); });
    return agent;
  }

  timing::ScopedManualClock clock;
  std::filesystem::path dir;
  dorv::testing::BackgroundRun run;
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

    // Handlers run side by side: the request may be written before the claim is renewed.
    CO_ASSERT_TRUE(co_await eventually([&] {
      // Two hellos, not three: one on connecting and one for the claim renewed by the first
      // welcome. The second welcome, for the same machine, adds none.
      return read("request.json") == R"({"connection":1})" && hellos(server).size() == 2u;
    }));
    auto first = hellos(server);
    CO_ASSERT_TRUE(first.size() == 2u);
    const proto::Info& info = *first[1].Info;
    // The hello carries the SHA-256 of the claim file in hex, never the 48 characters themselves.
    EXPECT_EQ(info.Claim, sha256Hex(asBytes(read("claim"))));
    EXPECT_EQ(read("claim").size(), 48u);
    EXPECT_NE(first[0].Info->Claim, info.Claim);
    EXPECT_EQ(info.E2E, e2ePub());
    EXPECT_EQ(info.E2E.size(), 64u);
    EXPECT_EQ(info.HW, HardwareID());
    // Compared byte for byte, so the order of the keys counts too. The file holds the key's
    // fingerprint, while the hello carries the whole public key.
    EXPECT_EQ(read("machine.json"), R"({"e2e":")" + e2e::Fingerprint(e2ePub()) +
                                        R"(","machine":"m1","name":"Office PC","server":")" +
                                        server.baseUrl() + R"("})");

    server.drop();
    CO_ASSERT_TRUE(co_await dorv::testing::advanceWhenWaiting(*clock, std::chrono::seconds(1)));
    CO_ASSERT_TRUE(co_await eventually([&] {
      // Two hellos for each connection make four, so all[3] is the one with the claim renewed on
      // the second connection.
      return read("request.json") == R"({"connection":2})" && hellos(server).size() == 4u;
    }));
    auto all = hellos(server);
    CO_ASSERT_TRUE(all.size() == 4u);
    EXPECT_EQ(all[3].Info->Claim, sha256Hex(asBytes(read("claim"))));
    EXPECT_NE(all[3].Info->Claim, info.Claim);
    CO_ASSERT_TRUE(co_await run.stop());
    server.stop();
  });
}

TEST_F(LocalState, DeviceRequestKeepsOnlyJsonDocumentsUpTo4096Bytes) {
  struct Case {
    const char* name;
    std::string body;
    bool written;
  };
  // The two quotes count towards the limit: 4094 + 2 = 4096 bytes is kept, and one more x makes
  // 4097, which is refused.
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
      // A welcome for another machine renews the claim and says hello.
      server.sendText(message("welcome", "m" + std::to_string(++rotations)));
      // After a refused body the earlier one is still expected, which shows that a refusal leaves
      // the old file as it was.
      if (c.written) expected = c.body;
      // Handlers run side by side: the hello may come before the request's file is written.
      EXPECT_TRUE(co_await eventually([&] {
        // One hello came with the connection and each case adds one, so after the third case there
        // are four.
        return hellos(server).size() == rotations + 1 && read("request.json") == expected;
      })) << c.name;
      EXPECT_EQ(read("request.json"), expected) << c.name;
    }
    CO_ASSERT_TRUE(co_await run.stop());
    server.stop();
  });
}

}  // namespace
}  // namespace dorv::agent
