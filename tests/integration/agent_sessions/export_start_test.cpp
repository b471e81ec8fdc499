// Starting an export against a scripted control server, on a simulated computer whose flash
// drive (1-3) is bound and shared, with the agent's clock in the test's hands: every refusal of
// "session.export" with its text, and the silent end of a session detached while it waits.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "integration/agent_sessions/shared_flash_fixture.h"
#include "support/log_capture.h"
#include "support/manual_time.h"
#include "support/run_task.h"
#include "support/ws_test_server.h"

namespace dorv::agent {
namespace {

using dorv::testing::advanceWhenWaiting;
using dorv::testing::eventually;
using dorv::testing::runTask;
using dorv::testing::WsTestServer;
using nlohmann::json;
using namespace std::chrono_literals;

const std::string kPeer(64, 'a');

std::string welcome(bool shareOff) {
  return json{{"type", "welcome"}, {"roles", true}, {"share_off", shareOff}}.dump();
}

std::string exportOrder(const std::string& session, const std::string& busid, const std::string& peer) {
  json m{{"type", "session.export"}, {"session", session}, {"gen", 7}, {"busid", busid}};
  if (!peer.empty()) m["peer"] = peer;
  return m.dump();
}

class ExportStart : public SharedFlashAgentTest {
 protected:
  // Starts the agent against the scripted server, which welcomes it; true once it said hello.
  Task<bool> begin(asio::any_io_executor ex, WsTestServer& server) {
    server.greet = [](int) { return std::vector<std::string>{welcome(false)}; };
    assembleAgent(ex, server, {.RequireE2E = true});
    runAgent(ex);
    co_return co_await helloSeen(server);
  }

  dorv::testing::ScopedLogCapture logs;
};

TEST_F(ExportStart, EveryRefusalIsAFailedReportWithItsText) {
  runTask([&](auto ex) -> Task<void> {
    WsTestServer server(ex);
    CO_ASSERT_TRUE(co_await begin(ex, server));

    struct Case {
      std::string session, busid, peer, state, error;
    };
    const std::vector<Case> cases = {
        {"a", "01234-1", kPeer, "failed", "BAD_BUSID"},
        {"b", "1-4.2.3.4.5.6.7", kPeer, "failed", "BAD_BUSID"},
        // Present but not shared (the keyboard).
        {"c", "1-4", kPeer, "failed", "DEVICE_NOT_SHARED"},
        {"d", "1-3", "", "failed",
         "E2E_REQUIRED: the other computer's Linkvane does not encrypt (require_e2e is on here)"},
        {"e", "1-3", kPeer, "exporter_ready", ""},
        {"f", "1-3", kPeer, "failed", "DEVICE_BUSY"},
    };
    for (const auto& c : cases) {
      server.sendText(exportOrder(c.session, c.busid, c.peer));
      std::function<bool()> reported = [&] { return !reports(server, c.session).empty(); };
      CO_ASSERT_TRUE(co_await eventually(reported, kToolTime));
      auto got = reports(server, c.session);
      EXPECT_EQ(got.size(), 1u) << c.session;
      EXPECT_EQ(got[0].State, c.state) << c.session;
      EXPECT_EQ(got[0].Error, c.error) << c.session;
      EXPECT_EQ(got[0].Gen, 7) << c.session;
    }
    EXPECT_TRUE(exports->exportingBus("1-3"));

    exports->setRestarting(true);
    server.sendText(exportOrder("g", "1-3", kPeer));
    std::function<bool()> updating = [&] { return !reports(server, "g").empty(); };
    CO_ASSERT_TRUE(co_await eventually(updating, kToolTime));
    EXPECT_EQ(reports(server, "g")[0].Error,
              "UPDATING: this computer's Linkvane is installing an update, try again in a minute");
    exports->setRestarting(false);

    // The export ends without a report.
    server.sendText(json{{"type", "session.detach"}, {"session", "e"}}.dump());
    std::function<bool()> ended = [&] { return !exports->exportingBus("1-3"); };
    CO_ASSERT_TRUE(co_await eventually(ended, kToolTime));
    EXPECT_EQ(reports(server, "e").size(), 1u);

    server.sendText(welcome(true));
    server.sendText(exportOrder("h", "1-3", kPeer));
    std::function<bool()> off = [&] { return !reports(server, "h").empty(); };
    CO_ASSERT_TRUE(co_await eventually(off, kToolTime));
    EXPECT_EQ(reports(server, "h")[0].Error, "SHARE_OFF");

    CO_ASSERT_TRUE(co_await run.stop());
    server.stop();
  });
}

TEST_F(ExportStart, ASessionDetachedWhileWaitingForItsDeviceEndsWithoutAReport) {
  runTask([&](auto ex) -> Task<void> {
    WsTestServer server(ex);
    CO_ASSERT_TRUE(co_await begin(ex, server));

    // Detached while it waits: no report at all.
    server.sendText(exportOrder("quiet", "2-1", kPeer));
    CO_ASSERT_TRUE(co_await advanceWhenWaiting(*clock, 400ms));
    EXPECT_TRUE(exports->busy());
    server.sendText(json{{"type", "session.detach"}, {"session", "quiet"}}.dump());
    std::function<bool()> idle = [&] { return !exports->busy(); };
    CO_ASSERT_TRUE(co_await eventually(idle, kToolTime));

    EXPECT_TRUE(reports(server, "quiet").empty());

    CO_ASSERT_TRUE(co_await run.stop());
    server.stop();
  });
}

// A holder at another computer's address is not a pipe of this agent: never cut, it makes the
// export fail once the 15 s wait for it is over.
TEST_F(ExportStart, ADeviceHeldByAnotherComputerFailsAsStillExported) {
  pc.editState("devtree.json", [](json& tree) { tree["nodes"][kFlashInstance]["usbipd"]["client"] = "198.18.0.9"; });
  runTask([&](auto ex) -> Task<void> {
    WsTestServer server(ex);
    CO_ASSERT_TRUE(co_await begin(ex, server));

    server.sendText(exportOrder("held", "1-3", kPeer));
    // Each poll of usbipd waits 300 ms; the last one reports instead.
    std::function<bool()> reportedOrPolling = [&] {
      return !reports(server, "held").empty() || clock->pendingAt(clock->now() + 300ms);
    };
    for (int polls = 0; polls < 60; ++polls) {
      CO_ASSERT_TRUE(co_await eventually(reportedOrPolling, kToolTime));
      if (!reports(server, "held").empty()) break;
      clock->advance(300ms);
    }
    auto got = reports(server, "held");
    CO_ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].State, "failed");
    EXPECT_EQ(got[0].Error, "SOURCE_STILL_EXPORTED");
    EXPECT_FALSE(exports->exportingBus("1-3"));
    EXPECT_EQ(logs->withMessage("export: usbipd still holds the device").size(), 1u);
    EXPECT_TRUE(logs->withMessage("export: cut the stale import").empty());
    EXPECT_EQ(pc.state("devtree.json")["nodes"][kFlashInstance]["usbipd"]["client"], "198.18.0.9");

    CO_ASSERT_TRUE(co_await run.stop());
    server.stop();
  });
}

// usbipd-win forgets a cut client at once, but its service drops the connection only when it
// notices and refuses imports as busy until then: a stale loopback holder is cut once, and the
// export is ready no sooner than one poll after the cut.
TEST_F(ExportStart, AStaleLoopbackHolderIsCutAndTheExportIsReadyAPollLater) {
  pc.editState("devtree.json", [](json& tree) { tree["nodes"][kFlashInstance]["usbipd"]["client"] = "127.0.0.1"; });
  runTask([&](auto ex) -> Task<void> {
    WsTestServer server(ex);
    CO_ASSERT_TRUE(co_await begin(ex, server));

    server.sendText(exportOrder("stale", "1-3", kPeer));
    std::function<bool()> reportedOrPolling = [&] {
      return !reports(server, "stale").empty() || clock->pendingAt(clock->now() + 300ms);
    };
    CO_ASSERT_TRUE(co_await eventually(reportedOrPolling, kToolTime));
    EXPECT_EQ(logs->withMessage("export: cut the stale import").size(), 1u);
    EXPECT_TRUE(pc.state("devtree.json")["nodes"][kFlashInstance]["usbipd"]["client"].is_null());
    EXPECT_TRUE(reports(server, "stale").empty()) << "ready while usbipd may still serve the cut client";

    clock->advance(300ms);
    std::function<bool()> reported = [&] { return !reports(server, "stale").empty(); };
    CO_ASSERT_TRUE(co_await eventually(reported, kToolTime));
    EXPECT_EQ(reports(server, "stale")[0].State, "exporter_ready");
    auto letGo = logs->withMessage("export: the previous import let go");
    CO_ASSERT_EQ(letGo.size(), 1u);
    EXPECT_EQ(std::get<bool>(*dorv::testing::LogCapture::attr(letGo[0], "cut")), true);
    EXPECT_EQ(logs->withMessage("export: cut the stale import").size(), 1u);

    CO_ASSERT_TRUE(co_await run.stop());
    server.stop();
  });
}

// While the importer's first connection sets the device up it may leave usbipd's state for a
// while: within 30 s of ready, before usbipd answered, the export waits; after that two passes
// in a row without the device end it.
TEST_F(ExportStart, TheStartWindowToleratesAMissingDeviceAndTwoMissedPassesEndTheExport) {
  runTask([&](auto ex) -> Task<void> {
    WsTestServer server(ex);
    CO_ASSERT_TRUE(co_await begin(ex, server));
    server.sendText(exportOrder("w", "1-3", kPeer));
    std::function<bool()> ready = [&] { return !reports(server, "w").empty(); };
    CO_ASSERT_TRUE(co_await eventually(ready, kToolTime));
    const auto readyAt = clock->now();

    const std::vector<proto::Device> missing;
    std::vector<proto::Device> present(1);
    present[0].BusID = "1-3";
    present[0].Bound = true;
    struct Pass {
      timing::Duration after;  // since ready
      bool devicePresent;
      bool stillExported;
    };
    const std::vector<Pass> passes = {
        {1s, false, true},   {4s, false, true},  {29s, false, true},  // the start window
        {31s, false, true},                                           // one pass is forgiven
        {34s, true, true},   {37s, false, true},                      // ... and counted anew
        {40s, false, false},                                          // two in a row
    };
    for (const auto& p : passes) {
      const auto& devices = p.devicePresent ? present : missing;
      co_await exports->reconcileAt(devices, readyAt + p.after);
      EXPECT_EQ(exports->exportingBus("1-3"), p.stillExported)
          << std::chrono::duration_cast<std::chrono::seconds>(p.after).count() << " s";
    }
    auto got = reports(server, "w");
    CO_ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].State, "failed");
    EXPECT_EQ(got[1].Error, "SOURCE_DEVICE_REMOVED");
    EXPECT_EQ(logs->withMessage("export: device not in usbipd state while the import starts, waiting").size(), 1u);

    CO_ASSERT_TRUE(co_await run.stop());
    server.stop();
  });
}

// usbipd-win's state cannot be read (its service does not answer): the export fails at once with
// usbipd's own words, and the agent goes on serving the next order.
TEST_F(ExportStart, AnUnreadableUsbipdStateFailsTheExportWithUsbipdsError) {
  runTask([&](auto ex) -> Task<void> {
    WsTestServer server(ex);
    CO_ASSERT_TRUE(co_await begin(ex, server));

    pc.setState("faults.json", json{{"usbipd state", {{"exit", 1}, {"out", "usbipd: error: The service is not running."}}}});
    server.sendText(exportOrder("down", "1-3", kPeer));
    std::function<bool()> reported = [&] { return !reports(server, "down").empty(); };
    CO_ASSERT_TRUE(co_await eventually(reported, kToolTime));
    auto got = reports(server, "down");
    EXPECT_EQ(got[0].State, "failed");
    EXPECT_EQ(got[0].Error, "usbipd.exe state: exit status 1: usbipd: error: The service is not running.");
    EXPECT_FALSE(exports->busy());

    pc.setState("faults.json", json::object());
    server.sendText(exportOrder("up", "1-3", kPeer));
    std::function<bool()> next = [&] { return !reports(server, "up").empty(); };
    CO_ASSERT_TRUE(co_await eventually(next, kToolTime));
    EXPECT_EQ(reports(server, "up")[0].State, "exporter_ready");

    CO_ASSERT_TRUE(co_await run.stop());
    server.stop();
  });
}

}  // namespace
}  // namespace dorv::agent
