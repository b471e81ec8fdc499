// The firewall upkeep and removal against the simulated computer's netsh.

#include <gtest/gtest.h>

#include "agent/lan/firewall.h"
#include "agent/lan/lan_path.h"
#include "platform/host.h"
#include "support/env_var.h"
#include "support/log_capture.h"
#include "support/run_task.h"
#include "support/sim_world.h"

namespace dorv::agent::lan {
namespace {

using nlohmann::json;

// Runs the agent's firewall upkeep and rule removal as tasks against a simulated computer, then
// reads the rules back from that computer's firewall.json. Each test has its own SimWorld, so the
// rules of one test can't reach the next. A test starts from an untouched computer, runs the
// upkeep once or twice, and may edit the stored rules or plant a netsh failure in between. Checks
// compare rule texts by name with the texts the agent's own builders give, so they hold for
// whatever executable path the simulation reports.
class Firewall : public ::testing::Test {
 protected:
  Error upkeep(bool foreign) {
    Error out;
    dorv::testing::runTask([&](auto) -> Task<void> {
      out = co_await firewall(Context::background(), foreign, kLanPort);
    });
    return out;
  }
  std::vector<std::string> removeRules() {
    std::vector<std::string> out;
    dorv::testing::runTask([&](auto) -> Task<void> {
      out = co_await RemoveOwnRules(Context::background());
    });
    return out;
  }
  // The rules with this name.
  std::vector<json> rules(const std::string& name) {
    std::vector<json> out;
    const json doc = pc.state("firewall.json");
    for (const auto& r : doc["rules"]) {
      if (r["name"] == name) out.push_back(r);
    }
    return out;
  }
  // Gives "" both for a missing rule and for duplicates, so a match with an expected text also
  // proves that exactly one rule has the name.
  std::string textOf(const std::string& name) {
    auto found = rules(name);
    return found.size() == 1 ? found[0]["text"].get<std::string>() : "";
  }
  void fault(const std::string& key) {
    pc.editState("faults.json", [&](json& f) { f[key] = {{"exit", 1}, {"out", "An error occurred."}}; });
  }
  std::string exe() { return *plat::host().env->exePath(); }

  dorv::testing::SimWorld pc;
  dorv::testing::ScopedLogCapture logs;
};

TEST_F(Firewall, AFreshComputerGetsTheThreeRulesAndUsbipdsOwnIsSwitchedOff) {
  EXPECT_FALSE(upkeep(false));
  EXPECT_EQ(textOf("DORV-LAN"), lanRuleText(exe(), kLanPort));
  EXPECT_EQ(textOf("DORV-mDNS"), mdnsRuleText(exe()));
  EXPECT_EQ(textOf("DORV-usbipd-block"), blockRuleText());
  // An ASSERT, because the next line indexes the first element.
  ASSERT_EQ(rules("usbipd").size(), 1u);
  EXPECT_FALSE(rules("usbipd")[0]["enabled"].get<bool>());
}

// Two agents on one machine listen on other ports: each opens its own.
TEST_F(Firewall, TheListenersRuleOpensThePortTheListenerUses) {
  dorv::testing::setEnvVar("DORV_LAN_PORT", "3300");
  LanOptions options = LanOptions::native(nullptr);
  // Unset before the first assertion, so a failing ASSERT can't leave the variable set for later
  // tests in this process.
  dorv::testing::unsetEnvVar("DORV_LAN_PORT");
  ASSERT_EQ(options.port, 3300);
  Error err;
  dorv::testing::runTask([&](auto) -> Task<void> { err = co_await options.firewall(Context::background()); });
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(textOf("DORV-LAN"), lanRuleText(exe(), 3300));
  // The trailing space pins the whole number: a port such as 33001 would not match.
  EXPECT_NE(textOf("DORV-LAN").find("localport=3300 "), std::string::npos) << textOf("DORV-LAN");
}

TEST_F(Firewall, AnotherUpkeepRewritesTheRulesInPlaceAndAddsNone) {
  ASSERT_FALSE(upkeep(false));
  fault("netsh add");  // an add from here on would fail the upkeep
  EXPECT_FALSE(upkeep(false));
  for (const char* name : {"DORV-LAN", "DORV-mDNS", "DORV-usbipd-block", "usbipd"}) {
    EXPECT_EQ(rules(name).size(), 1u) << name;
  }
}

TEST_F(Firewall, AMovedExecutableIsWrittenIntoTheRules) {
  ASSERT_FALSE(upkeep(false));
  // Changes only the text and keeps the name, as if the agent had run from another folder; the
  // upkeep has to notice the old path in a rule that already exists.
  pc.editState("firewall.json", [&](json& fw) {
    for (auto& r : fw["rules"]) {
      if (r["name"] == "DORV-LAN") r["text"] = lanRuleText("C:\\Old Place\\dorv-agent.exe", kLanPort);
    }
  });
  EXPECT_FALSE(upkeep(false));
  EXPECT_EQ(textOf("DORV-LAN"), lanRuleText(exe(), kLanPort));
}

TEST_F(Firewall, AForeignUsbipdKeepsItsPortButLosesItsOwnRule) {
  EXPECT_FALSE(upkeep(true));
  EXPECT_TRUE(rules("DORV-usbipd-block").empty());
  EXPECT_FALSE(rules("usbipd")[0]["enabled"].get<bool>());
  EXPECT_EQ(rules("DORV-LAN").size(), 1u);
}

TEST_F(Firewall, OnlyTheListenersRuleFailsTheUpkeep) {
  fault("netsh add DORV-mDNS");
  fault("netsh add DORV-usbipd-block");
  EXPECT_FALSE(upkeep(false));
  // The first upkeep added DORV-LAN, so it is taken out here; otherwise the next upkeep would
  // rewrite it in place and never reach the failing add.
  pc.editState("firewall.json", [](json& fw) {
    auto& list = fw["rules"];
    // erase returns the element after the removed one, so the iterator steps on by itself only
    // when the rule is kept.
    for (auto it = list.begin(); it != list.end();) it = (*it)["name"] == "DORV-LAN" ? list.erase(it) : it + 1;
  });
  fault("netsh add DORV-LAN");
  Error err = upkeep(false);
  ASSERT_TRUE(err);
  // rfind with position 0 can match only at the start, so this is a "starts with" check on the
  // failed command line.
  EXPECT_EQ(err.message().rfind("netsh advfirewall firewall add rule name=DORV-LAN dir=in", 0), 0u)
      << err.message();
  EXPECT_NE(err.message().find("exit status 1: An error occurred."), std::string::npos) << err.message();
}

TEST_F(Firewall, RemovalDeletesTheAgentsRulesOnly) {
  EXPECT_TRUE(removeRules().empty()) << "nothing to delete";
  ASSERT_FALSE(upkeep(false));
  // The vector comparison also fixes the order in which the deleted names are returned.
  EXPECT_EQ(removeRules(), (std::vector<std::string>{"DORV-LAN", "DORV-mDNS", "DORV-usbipd-block"}));
  EXPECT_TRUE(rules("DORV-LAN").empty());
  EXPECT_EQ(rules("usbipd").size(), 1u);
}

}  // namespace
}  // namespace dorv::agent::lan
