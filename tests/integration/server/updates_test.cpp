// The server's side of agent updates: the newest release of the folder is offered to agents
// that run an older build, at hello and when a newer one appears; an account can force one or
// switch automatic updates off per computer; a release a computer rolled back is not offered
// to it again unless forced.

#include <gtest/gtest.h>

#include <thread>

#include "base/files.h"
#include "integration/server/server_fixture.h"
#include "server/core/release_key.h"
#include "server/core/releases.h"

namespace dorv::server::testing {
namespace {

using dorv::testing::bearer;
using dorv::testing::httpCall;
using namespace std::chrono_literals;

class ServerUpdates : public ::testing::Test {
 protected:
  ServerUpdates() {
    EXPECT_FALSE(createReleaseKey(keys.file("release.pem")));
    auto key = ReleaseKey::load(keys.file("release.pem"));
    EXPECT_TRUE(key);
    addRelease("0.7.0");
    releases = std::make_unique<Releases>(folder.path.string(), std::move(*key));
    server = std::make_unique<ServerFixture>(HubOptions{}, releases.get(), std::nullopt, 50ms);
    std::tie(acme, token) = server->account("acme");
    pc = server->machine(acme, "pc");
  }

  void addRelease(const std::string& version) const {
    EXPECT_FALSE(writeAtomic(folder.file("dorv-agent_" + version + "_windows_amd64.exe"), "build " + version));
  }
  // The computer connects running `version`.
  std::unique_ptr<WsClient> connect(const std::string& version, json* welcome = nullptr) {
    auto ws = server->agent(pc.token, {{"name", "pc"}, {"os", "windows/amd64 10.0.19045"}, {"version", version}},
                            nullptr, welcome);
    return ws;
  }
  // The next offer's manifest; an empty object when the connection ends first.
  static json nextOffer(WsClient& ws) { return readType(ws, "agent.update").value("update", json::object()); }
  dorv::testing::HttpReply api(const std::string& path, const std::string& body = "{}") const {
    return httpCall(server->port(), "POST", path, body, bearer(token));
  }

  TempDir keys, folder;
  std::unique_ptr<Releases> releases;
  std::unique_ptr<ServerFixture> server;
  Account acme;
  std::string token;
  Issued pc;
};

TEST_F(ServerUpdates, AnOlderAgentIsOfferedTheNewestReleaseAtHelloAndWhenOneIsAdded) {
  auto old = connect("0.6.49");
  ASSERT_TRUE(old);
  json offer = nextOffer(*old);
  EXPECT_EQ(offer.value("version", ""), "0.7.0");
  EXPECT_FALSE(offer.value("force", false));
  old->close();

  auto current = connect("0.7.0");
  ASSERT_TRUE(current);
  // Nothing newer than what it runs: the first offer is that of the release added while it
  // is online, a few looks at the folder later.
  std::this_thread::sleep_for(200ms);
  addRelease("0.7.1");
  EXPECT_EQ(nextOffer(*current).value("version", ""), "0.7.1");
}

// An agent whose update waits for its devices says hello at each change of update_pending; on
// the same connection it already holds the offer. A new connection, a newer release and the
// automatic-update switch turned back on each bring one.
TEST_F(ServerUpdates, AnOfferIsMadeOncePerConnectionUntilSomethingChanges) {
  auto ws = connect("0.6.49");
  ASSERT_TRUE(ws);
  ASSERT_EQ(nextOffer(*ws).value("version", ""), "0.7.0");
  json waiting = {{"v", 1},
                  {"type", "hello"},
                  {"info", {{"name", "pc"}, {"os", "windows/amd64 10.0.19045"}, {"version", "0.6.49"},
                            {"update_pending", "0.7.0"}}}};
  ASSERT_TRUE(ws->sendText(waiting.dump()));
  std::this_thread::sleep_for(200ms);
  addRelease("0.7.1");
  EXPECT_EQ(nextOffer(*ws).value("version", ""), "0.7.1") << "0.7.0 was offered again at the second hello";

  ASSERT_EQ(api("/api/machines/" + pc.machine.id + "/auto-update", R"({"on":false})").status, 200);
  ASSERT_EQ(api("/api/machines/" + pc.machine.id + "/auto-update", R"({"on":true})").status, 200);
  // Offered before the switch's answer: ahead of the offer of a release added after it.
  addRelease("0.7.2");
  EXPECT_EQ(nextOffer(*ws).value("version", ""), "0.7.1") << "after the switch was turned on again";
  ws->close();

  auto again = connect("0.6.49");
  ASSERT_TRUE(again);
  EXPECT_EQ(nextOffer(*again).value("version", ""), "0.7.2");
}

TEST_F(ServerUpdates, AReleaseRolledBackIsNotOfferedAgainUnlessForced) {
  auto first = connect("0.6.49");
  ASSERT_TRUE(first);
  ASSERT_EQ(nextOffer(*first).value("version", ""), "0.7.0");
  ASSERT_TRUE(first->sendText(R"({"v":1,"type":"agent.restarting","body":"0.7.0"})"));
  ASSERT_FALSE(readType(*first, "agent.restarting.ok").empty());
  first->close();

  // The new build never reached the server: the old one is back.
  // The first offer it hears is the forced one: its hello brought none, so no install loop.
  auto back = connect("0.6.49");
  ASSERT_TRUE(back);
  std::this_thread::sleep_for(200ms);
  auto forced = api("/api/machines/" + pc.machine.id + "/update");
  EXPECT_EQ(forced.status, 200) << forced.body;
  json offer = nextOffer(*back);
  EXPECT_EQ(offer.value("version", ""), "0.7.0");
  EXPECT_TRUE(offer.value("force", false));
}

TEST_F(ServerUpdates, AForcedUpdateOfAnOfflineComputerIsOfferedWhenItIsBack) {
  auto queued = api("/api/machines/" + pc.machine.id + "/update");
  EXPECT_EQ(queued.status, 202) << queued.body;
  auto ws = connect("0.6.49");
  ASSERT_TRUE(ws);
  // The hello's own offer, and the forced one from a look at the orders.
  const bool firstForced = nextOffer(*ws).value("force", false);
  const bool secondForced = nextOffer(*ws).value("force", false);
  EXPECT_NE(firstForced, secondForced);
  EXPECT_TRUE(server->store().forcedUpdates()->empty()) << "the order is done";
}

TEST_F(ServerUpdates, TheAutomaticUpdateSwitchIsToldInTheWelcome) {
  json welcome;
  auto ws = connect("0.7.0", &welcome);
  ASSERT_TRUE(ws);
  EXPECT_FALSE(welcome.value("no_auto_update", false));
  auto off = api("/api/machines/" + pc.machine.id + "/auto-update", R"({"on":false})");
  EXPECT_EQ(off.status, 200) << off.body;
  json told = readType(*ws, "welcome");
  EXPECT_TRUE(told.value("no_auto_update", false));
  EXPECT_TRUE(told.value("roles", false)) << "with every switch, so the others stay as they are";
  ws->close();
  auto again = connect("0.7.0", &welcome);
  ASSERT_TRUE(again);
  EXPECT_TRUE(welcome.value("no_auto_update", false));

  auto [other, otherToken] = server->account("other");
  auto refused = httpCall(server->port(), "POST", "/api/machines/" + pc.machine.id + "/auto-update",
                          R"({"on":true})", bearer(otherToken));
  EXPECT_EQ(refused.status, 404) << "another account's computer";
  EXPECT_TRUE(server->store().autoUpdateOff(pc.machine.id));
}

TEST_F(ServerUpdates, TheAccountStateShowsTheAgentsVersionAndTheUpdateThatWaits) {
  auto ws = server->agent(pc.token, {{"name", "pc"}, {"os", "windows/amd64 10.0.19045"}, {"version", "0.6.49"},
                                     {"update_pending", "0.7.0"}});
  ASSERT_TRUE(ws);
  auto state = httpCall(server->port(), "GET", "/api/state", "", bearer(token));
  json machine = json::parse(state.body)["machines"][0];
  EXPECT_EQ(machine.value("version", ""), "0.6.49");
  EXPECT_EQ(machine.value("update_pending", ""), "0.7.0");
  EXPECT_EQ(machine.value("os", ""), "windows/amd64 (agent 0.6.49)");
}

}  // namespace
}  // namespace dorv::server::testing
