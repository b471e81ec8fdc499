#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sstream>

#include "base/clock.h"
#include "integration/server/server_fixture.h"
#include "server/core/account_settings.h"
#include "server/core/settings_admin.h"

namespace dorv::server::testing {
namespace {

TEST(AccountSettings, APatchWithAnyBadPartChangesNothing) {
  AccountSettings s;
  ASSERT_FALSE(applySettingsPatch(s, json{{"lenient", true}, {"allow", {"0bda:8153"}}}, {"m1"}));
  const json before = settingsJson(s);
  const json refused[] = {
      json::array(),
      {{"lenient", false}, {"diag", 1}},
      {{"no_warn_open", true}, {"allow", {"0BDA-8153"}}},
      {{"allow", std::vector<std::string>(257, "0BDA:8153")}},
      {{"machines", {{"m2", {{"share_off", true}}}}}},
      {{"machines", {{"m1", {{"share_off", true}, {"sleep", true}}}}}},
      {{"diag", true}, {"theme", "dark"}},
  };
  for (const auto& patch : refused) {
    EXPECT_TRUE(applySettingsPatch(s, patch, {"m1"})) << patch;
    EXPECT_EQ(settingsJson(s), before) << patch;
  }
}

TEST(AccountSettings, TheWelcomeCarriesTheAccountsAndTheComputersSwitches) {
  AccountSettings s;
  ASSERT_FALSE(applySettingsPatch(s, json{{"allow", {"0bda:8153", "046D:0825", "0BDA:8153"}}, {"no_auto_update", true},
                                          {"machines", {{"m1", {{"share_off", true}}}, {"m2", {{"recv_off", true}}}}}},
                                  {"m1", "m2"}));
  EXPECT_EQ(s.allow, (std::vector<std::string>{"046D:0825", "0BDA:8153"}));
  proto::Msg one, two;
  addToWelcome(s, "m1", one);
  addToWelcome(s, "m2", two);
  EXPECT_TRUE(one.ShareOff);
  EXPECT_FALSE(one.RecvOff);
  EXPECT_TRUE(two.RecvOff);
  EXPECT_TRUE(one.NoAutoUpdate && two.NoAutoUpdate);
  EXPECT_EQ(one.Allow, s.allow);
  // Both switches back on leaves nothing stored for the computer.
  ASSERT_FALSE(applySettingsPatch(s, json{{"machines", {{"m1", {{"share_off", false}}}}}}, {"m1", "m2"}));
  EXPECT_FALSE(settingsJson(s)["machines"].contains("m1"));
  EXPECT_EQ(settingsJson(decodeSettings(settingsJson(s).dump())), settingsJson(s));
  EXPECT_EQ(settingsJson(decodeSettings("{broken")), settingsJson(AccountSettings{}));
}

// The admin command, run against the store as a separate process would, and the running
// server that notices and welcomes the account's computers again.
TEST(AccountSettings, TheAdminCommandReachesTheComputersOfARunningServer) {
  timing::ScopedManualClock clock;  // the server looks at the store every 2 s of it
  ServerFixture server;
  auto [account, token] = server.account("erin");
  auto pc = server.machine(account, "PC-B");
  auto agent = server.agent(pc.token);
  ASSERT_TRUE(agent);
  server.onServer([&] {
    server.hub().watchSettings();
    return 0;
  });
  auto store = Store::open(server.storePath());
  ASSERT_TRUE(store);
  std::ostringstream out, err;
  auto run = [&](std::vector<std::string> words) { return settingsCommand(**store, words, out, err); };
  EXPECT_EQ(run({"erin", "machine", "PC-B", "recv_off", "on"}), 0) << err.str();
  EXPECT_EQ(run({"erin", "set", "lenient", "maybe"}), 1);
  EXPECT_EQ(run({"erin", "machine", "PC-X", "recv_off", "on"}), 1);
  EXPECT_EQ(run({"nobody"}), 1);
  EXPECT_EQ(run({"erin", "set"}), 2);
  agent->setReadTimeoutMs(100);
  auto nextWelcome = [&] {
    for (int i = 0; i < 100; ++i) {
      clock->advance(std::chrono::seconds(2));
      if (auto m = agent->read(); m && json::parse(m->data).value("type", "") == "welcome") return json::parse(m->data);
    }
    return json::object();
  };
  json welcome = nextWelcome();
  EXPECT_EQ(welcome.value("recv_off", false), true);
  EXPECT_EQ(welcome.value("lenient", false), false);
  EXPECT_EQ(run({"erin", "set", "allow", "0bda:8153,046d:0825"}), 0) << err.str();
  welcome = nextWelcome();
  EXPECT_EQ(welcome["allow"], json::array({"046D:0825", "0BDA:8153"}));
}

}  // namespace
}  // namespace dorv::server::testing
