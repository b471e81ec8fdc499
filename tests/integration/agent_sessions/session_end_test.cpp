// Each import session ends once and says so once: a second "session.detach" while the first
// still ejects neither repeats the teardown nor the report ("detached" once; a forced one only
// hurries the eject along), and an attach whose import a detach took meanwhile reports no
// failure after the "detached". On a simulated computer whose usbip-win2 attaches the flash
// drive from its own simulated usbipd-win, with the agent's clock in the test's hands.

#include <gtest/gtest.h>

#include "import_fixture.h"

namespace dorv::agent {
namespace {

using namespace import_test;

constexpr auto kSettle = 300ms;  // for reports already on their way

TEST(SessionEnd, ASecondDetachWhileTheFirstEjectsTearsNothingDownAgainAndReportsNothing) {
  struct Case {
    std::string name;
    bool force;
  };
  for (const auto& c : std::vector<Case>{{"again", false}, {"forced", true}}) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.serveFlash();
    // Windows refuses while a program holds files: the user is given the grace to close them.
    int ejects = 0;
    f.eject.safeEject = [&](Context ctx, int, std::optional<OpenWarn> warn) -> Task<Ejected> {
      ++ejects;
      if (warn) {
        const timing::Duration grace = co_await warn->grace();
        (void)co_await sleepFor(ctx, grace);
      }
      co_return Ejected{};
    };
    runTask([&](auto ex) -> Task<void> {
      WsTestServer server(ex);
      CO_ASSERT_TRUE(co_await f.begin(ex, server));
      server.sendText(attachOrder("s", "1-3", true));
      std::function<bool()> attached = [&] { return !Fixture::reports(server, "s", "step").empty(); };
      CO_ASSERT_TRUE(co_await eventually(attached, kAttachLimit));
      server.sendText(detachOrder("s", false));
      std::function<bool()> warned = [&] {
        for (const auto& m : Fixture::reports(server, "s", "step")) {
          if (m.Step == "files_open") return true;
        }
        return false;
      };
      CO_ASSERT_TRUE(co_await eventually(warned, 10s));

      server.sendText(detachOrder("s", c.force));
      std::function<bool()> detached = [&] { return !Fixture::reports(server, "s", "detached").empty(); };
      if (c.force) {
        // The device is taken now, not after the grace.
        EXPECT_TRUE(co_await eventually(detached, 10s));
      }
      co_await passTime(*f.clock, 20s, 500ms);
      CO_ASSERT_TRUE(co_await eventually(detached, 10s));
      co_await dorv::testing::realPause(kSettle);

      EXPECT_EQ(Fixture::reports(server, "s", "detached").size(), 1u);
      EXPECT_EQ(f.logs->withMessage("import: detach").size(), 1u);
      EXPECT_EQ(f.logs->withMessage("import: detached").size(), 1u);
      EXPECT_EQ(ejects, 1);
      EXPECT_TRUE(f.ports().empty());
      CO_ASSERT_TRUE(co_await f.run.stop());
      server.stop();
    });
  }
}

// A detach that comes while usbip-win2 is asked whether it lists the device ends the import;
// the attach, told then that the device is not listed, does not report the failure after the
// session's "detached".
TEST(SessionEnd, AnAttachWhoseImportADetachTookReportsNoFailureAfterTheDetached) {
  Fixture f;
  f.serveFlash();
  f.pc.editState("faults.json", [](json& faults) {
    faults["usbip port"] = {{"hold_until", "go.json"}, {"exit", 1}, {"times", 1}};
  });
  runTask([&](auto ex) -> Task<void> {
    WsTestServer server(ex);
    CO_ASSERT_TRUE(co_await f.begin(ex, server));
    server.sendText(attachOrder("s", "1-3", true));
    std::function<bool()> checking = [&] { return !f.pc.state("faults.json").contains("usbip port"); };
    CO_ASSERT_TRUE(co_await eventually(checking, kAttachLimit));
    server.sendText(detachOrder("s", false));
    std::function<bool()> detached = [&] { return !Fixture::reports(server, "s", "detached").empty(); };
    CO_ASSERT_TRUE(co_await eventually(detached, 10s));

    f.pc.setState("go.json", json::object());
    co_await f.sessions.imports->join();  // the attach has decided
    co_await dorv::testing::realPause(kSettle);
    const auto all = Fixture::reports(server, "s");
    CO_ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back().State, "detached");
    EXPECT_TRUE(Fixture::reports(server, "s", "failed").empty());
    EXPECT_TRUE(f.ports().empty());
    CO_ASSERT_TRUE(co_await f.run.stop());
    server.stop();
  });
}

}  // namespace
}  // namespace dorv::agent
