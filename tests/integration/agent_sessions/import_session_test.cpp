// Import sessions against a scripted control server, on a simulated computer whose usbip-win2
// attaches for real: the exporter's end is the simulated usbipd-win serving the flash drive,
// reached through a test LAN dialer, with the agent's clock in the test's hands. The refusals
// of "session.attach", the path and byte reports, a detach racing the attach, LAN imports kept
// while the control channel is down, and the imports taken as the agent stops (also those whose
// detach was under way).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/tools/usbipd.h"
#include "import_fixture.h"

namespace dorv::agent {
namespace {

using namespace import_test;

// Each case departs from an acceptable order or setup in one point only, so the error text names
// the check that stopped it. The whole text is compared, not just the code at its front.
TEST(ImportStart, EveryRefusalIsOneFailedReportAndNothingIsAttached) {
  struct Case {
    std::string name;
    AgentConfig cfg;
    bool recvOff = false;
    // False builds a simulated computer on which no importer is installed.
    bool importer = true;
    std::string busid = "1-3";
    // A well-formed key of 64 digits. An empty one means that the order gets no peer added at all.
    std::string peer = std::string(64, 'a');
    std::string error;
  };
  const std::vector<Case> cases = {
      {"bad bus id", {}, false, true, "1-3;calc", std::string(64, 'a'), "BAD_BUSID"},
      {"share only", {.ShareOnly = true}, false, true, "1-3", std::string(64, 'a'),
       "SHARE_ONLY: this computer only shares its devices (a gateway)"},
      {"receiving off", {}, true, true, "1-3", std::string(64, 'a'), "RECEIVE_OFF"},
      {"no peer key", {.RequireE2E = true}, false, true, "1-3", "",
       "E2E_REQUIRED: the other computer's Linkvane does not encrypt (require_e2e is on here)"},
      {"no usbip-win2", {}, false, false, "1-3", std::string(64, 'a'),
       "DRIVER_MISSING: no importer here (usbip-win2 on Windows, usbip + vhci-hcd on Linux)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    simworld::WorldOptions options;
    // The importer belongs to the simulated computer, so it has to be chosen before the Fixture is
    // built. The config and the receiving switch are passed later, in begin.
    options.importer = c.importer;
    Fixture f(options);
    runTask([&](auto ex) -> Task<void> {
      WsTestServer server(ex);
      const AgentConfig cfg = c.cfg;
      CO_ASSERT_TRUE(co_await f.begin(ex, server, cfg, c.recvOff));
      json order = json::parse(attachOrder("s", c.busid, false));
      // The field is left out rather than sent empty, as for a peer that offers no key.
      if (!c.peer.empty()) order["peer"] = c.peer;
      server.sendText(order.dump());
      std::function<bool()> reported = [&] { return !Fixture::reports(server, "s").empty(); };
      CO_ASSERT_TRUE(co_await eventually(reported, 10s));
      auto got = Fixture::reports(server, "s");
      // Waiting ends at the first report, whatever its state, and this makes sure that it is the
      // only one so far.
      CO_ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].State, "failed");
      EXPECT_EQ(got[0].Error, c.error);
      // The report carries the generation of the order, 5, so that the server can match it to the
      // right attach.
      EXPECT_EQ(got[0].Gen, 5);
      EXPECT_TRUE(f.ports().empty());
      // A refusal must not leave a session behind that makes the agent look busy.
      EXPECT_FALSE(f.sessions.sessions->busy());
      CO_ASSERT_TRUE(co_await f.run.stop());
      server.stop();
    });
  }
}

class ImportSession : public ::testing::Test {
 protected:
  void SetUp() override { f.serveFlash(); }
  Fixture f;
};

// Follows one import through its whole life: attach, path report, byte reports, the flush before a
// server restart and the detach. Each part relies on the state the one before it left, so their
// order matters.
TEST_F(ImportSession, ALanImportConnectsReportsItsPathOnceAndItsBytesAndDetaches) {
  ::setenv("DORV_USBIP_PROFILE", "1", 1);
  runTask([&](auto ex) -> Task<void> {
    WsTestServer server(ex);
    CO_ASSERT_TRUE(co_await f.begin(ex, server));

    server.sendText(attachOrder("s1", "1-3", true));
    std::function<bool()> connected = [&] { return !Fixture::reports(server, "s1", "connected").empty(); };
    CO_ASSERT_TRUE(co_await eventually(connected, kAttachLimit));
    std::vector<std::string> states;
    for (const auto& m : Fixture::reports(server, "s1")) {
      // Byte reports depend on the clock and are left out, so that the list holds only the fixed
      // sequence. A step is joined with its name, as in "step setup".
      if (m.State != "bytes") states.push_back(m.State == "step" ? "step " + m.Step : m.State);
    }
    // usbip-win2 may connect more than once while it sets the device up: one path report.
    EXPECT_EQ(states, (std::vector<std::string>{"import_in_progress", "path", "step setup", "connected"}));
    auto path = Fixture::reports(server, "s1", "path");
    CO_ASSERT_EQ(path.size(), 1u);
    EXPECT_EQ(path[0].Path, "lan");
    EXPECT_EQ(path[0].Setup, 3);
    EXPECT_EQ(path[0].RTT, 150);
    EXPECT_FALSE(path[0].Relay);
    // The port in the connected report is the key under which the simulated driver lists the
    // device, which ties the report to a real attachment.
    const int vport = Fixture::reports(server, "s1", "connected")[0].Port;
    EXPECT_EQ(f.ports()[std::to_string(vport)].value("state", ""), "attached");

    // The enumeration's bytes are reported once, then an idle interval reports nothing.
    CO_ASSERT_TRUE(co_await advanceWhenWaiting(*f.clock, 2s));
    std::function<bool()> counted = [&] { return !Fixture::reports(server, "s1", "bytes").empty(); };
    CO_ASSERT_TRUE(co_await eventually(counted));
    auto bytes = Fixture::reports(server, "s1", "bytes")[0].Bytes;
    // The first number counts the requests towards the device, the second what came back.
    EXPECT_GT(bytes[0], 0);
    EXPECT_GT(bytes[1], bytes[0]);  // descriptors come back larger than the requests
    // A second interval passes without traffic. The real pause after it gives a wrong report time
    // to arrive, and the count must still be 1.
    CO_ASSERT_TRUE(co_await advanceWhenWaiting(*f.clock, 2s));
    co_await dorv::testing::realPause(200ms);
    EXPECT_EQ(Fixture::reports(server, "s1", "bytes").size(), 1u);

    // A server about to restart has the imported volumes flushed.
    server.sendText(json{{"type", "server.restart"}}.dump());
    std::function<bool()> flushed = [&] {
      return !f.logs->withMessage("server restart notice: imported volumes flushed").empty();
    };
    CO_ASSERT_TRUE(co_await eventually(flushed));
    EXPECT_EQ(dorv::testing::LogCapture::attr(f.logs->withMessage("server restart notice: imported volumes flushed")[0],
                                              "devices"),
              log::Value(int64_t{1}));

    server.sendText(detachOrder("s1", false));
    std::function<bool()> detached = [&] { return !Fixture::reports(server, "s1", "detached").empty(); };
    // The ports are looked at only after this report, so the check also shows that "detached" is
    // not sent while the device is still attached.
    CO_ASSERT_TRUE(co_await eventually(detached, 10s));
    EXPECT_TRUE(f.ports().empty());
    EXPECT_EQ(Fixture::reports(server, "s1", "detached")[0].Gen, 5);
    // Profiled, because the variable is exactly "1": each ended connection logs its summary.
    std::function<bool()> profiled = [&] { return !f.logs->withMessage("USB/IP aggregate profile").empty(); };
    // The summary is written when a connection ends, so it can appear only after the detach and
    // may come a little later than the report.
    EXPECT_TRUE(co_await eventually(profiled));
    EXPECT_FALSE(f.sessions.sessions->busy());
    CO_ASSERT_TRUE(co_await f.run.stop());
    server.stop();
  });
  ::unsetenv("DORV_USBIP_PROFILE");
}

TEST_F(ImportSession, WithoutAnyWayToTheExporterTheAttachFailsAndLeavesNoPort) {
  // Makes the test's LAN dialer refuse this session. It is set before the order goes out, so that
  // the first dial already meets it.
  f.lanRefused.insert("s2");
  ::setenv("DORV_USBIP_PROFILE", "true", 1);  // not "1": no profile
  runTask([&](auto ex) -> Task<void> {
    WsTestServer server(ex);
    CO_ASSERT_TRUE(co_await f.begin(ex, server));

    // No LAN, no relay, and the scripted server's stream carries nothing.
    server.sendText(attachOrder("s2", "1-3", true));
    std::function<bool()> failed = [&] { return !Fixture::reports(server, "s2", "failed").empty(); };
    CO_ASSERT_TRUE(co_await eventually(failed, kAttachLimit));
    // Only the end is compared, because the message carries more text in front of the tool's own
    // error.
    EXPECT_THAT(Fixture::reports(server, "s2", "failed")[0].Error, ::testing::EndsWith("usbip: error: tcp connect"));
    EXPECT_TRUE(Fixture::reports(server, "s2", "connected").empty());
    EXPECT_FALSE(f.logs->withMessage("LAN direct not used").empty());
    // The refused LAN path must not end the attempt: the agent has to go on to the server's
    // stream. The upgrade request for this session proves that it did, even though the stream then
    // carried nothing.
    bool streamDialled = false;
    for (const auto& u : server.upgrades) streamDialled = streamDialled || u.target == "/v1/stream?session=s2";
    EXPECT_TRUE(streamDialled);
    // Checked while the variable is still "true", after the attach has failed. It is unset only
    // afterwards.
    EXPECT_TRUE(f.logs->withMessage("USB/IP aggregate profile").empty());
    ::unsetenv("DORV_USBIP_PROFILE");
    EXPECT_TRUE(f.ports().empty());
    EXPECT_FALSE(f.sessions.sessions->busy());
    CO_ASSERT_TRUE(co_await f.run.stop());
    server.stop();
  });
}

// The faked tool reports success with port 7, but 1.5 s after its start. The detach falls into
// that gap, so the agent learns of a device that nobody wants any more and has to remove it.
TEST_F(ImportSession, ADetachDuringTheAttachPullsTheLateDeviceAndReportsDetachedOnce) {
  // usbip-win2 answers late, after the detach.
  f.pc.setState("faults.json", json{{"usbip attach --once", {{"exit", 0}, {"out", "7\n"}, {"delay_ms", 1500}}}});
  runTask([&](auto ex) -> Task<void> {
    WsTestServer server(ex);
    CO_ASSERT_TRUE(co_await f.begin(ex, server));

    server.sendText(attachOrder("s3", "1-3", true));
    // This report shows that the attach is under way. A detach sent earlier might be handled
    // before there was anything to race with.
    std::function<bool()> started = [&] { return !Fixture::reports(server, "s3", "import_in_progress").empty(); };
    CO_ASSERT_TRUE(co_await eventually(started, 10s));
    server.sendText(detachOrder("s3", true));
    std::function<bool()> pulled = [&] {
      return !f.logs->withMessage("import: detached while usbip attached, pulling the late device").empty();
    };
    CO_ASSERT_TRUE(co_await eventually(pulled, 10s));
    // Leaves time for a second "detached", or a late "connected" or "failed", to arrive before the
    // counts are checked.
    co_await dorv::testing::realPause(300ms);
    EXPECT_EQ(Fixture::reports(server, "s3", "detached").size(), 1u);
    EXPECT_TRUE(Fixture::reports(server, "s3", "connected").empty());
    EXPECT_TRUE(Fixture::reports(server, "s3", "failed").empty());
    // usbip-win2 was told to stop re-attaching that listener's device.
    EXPECT_FALSE(f.pc.state("vhci.json").value("stopped", json::array()).empty());
    CO_ASSERT_TRUE(co_await f.run.stop());
    server.stop();
  });
}

// The channel is lost twice. The first time the server restores the session and it goes on, the
// second time no restore comes and the deadline ends it.
TEST_F(ImportSession, ALanImportOutlivesTheChannelIsHeldAndEndsAtItsDeadlineUnlessRestored) {
  runTask([&](auto ex) -> Task<void> {
    WsTestServer server(ex);
    CO_ASSERT_TRUE(co_await f.begin(ex, server));
    server.sendText(attachOrder("s4", "1-3", true));
    std::function<bool()> connected = [&] { return !Fixture::reports(server, "s4", "connected").empty(); };
    CO_ASSERT_TRUE(co_await eventually(connected, kAttachLimit));
    const int vport = Fixture::reports(server, "s4", "connected")[0].Port;

    // Lost: the import stays and the next hello holds it.
    server.drop();
    // True while the session lives on without the server's word, that is from the loss of the
    // channel until it is restored or ended.
    std::function<bool()> kept = [&] { return f.sessions.sessions->kept("s4"); };
    CO_ASSERT_TRUE(co_await eventually(kept));
    EXPECT_FALSE(f.logs->withMessage("control channel lost: LAN sessions kept until the server restores them").empty());
    // Taken while the channel is down, so it is also the index of the first text the agent sends
    // after reconnecting, which must be the hello.
    const size_t before = server.texts.size();
    CO_ASSERT_TRUE(co_await advanceWhenWaiting(*f.clock, 1s));  // the reconnect's back-off
    // Two accepted connections are the first one and the reconnect.
    std::function<bool()> again = [&] { return server.accepted == 2 && server.texts.size() > before; };
    CO_ASSERT_TRUE(co_await eventually(again));
    auto hello = proto::decode(server.texts[before]);
    CO_ASSERT_TRUE(hello && hello->Type == "hello");
    // The hello tells the server what is still attached, with the details needed to recognise the
    // session: its generation, bus id, role, path and port.
    CO_ASSERT_EQ(hello->Held.size(), 1u);
    EXPECT_EQ(hello->Held[0].Session, "s4");
    EXPECT_EQ(hello->Held[0].Gen, 5);
    EXPECT_EQ(hello->Held[0].BusID, "1-3");
    EXPECT_EQ(hello->Held[0].Role, "importer");
    EXPECT_EQ(hello->Held[0].Path, "lan");
    EXPECT_EQ(hello->Held[0].Port, vport);

    // An outdated generation leaves the countdown running; the right one ends it.
    server.sendText(json{{"type", "session.restored"}, {"session", "s4"}, {"gen", 4}}.dump());
    // The order with generation 4 gives no answer to wait for, so it gets real time to be handled
    // before the session is seen to be still kept.
    co_await dorv::testing::realPause(200ms);
    EXPECT_TRUE(f.sessions.sessions->kept("s4"));
    server.sendText(json{{"type", "session.restored"}, {"session", "s4"}, {"gen", 5}}.dump());
    std::function<bool()> restored = [&] { return !f.sessions.sessions->kept("s4"); };
    CO_ASSERT_TRUE(co_await eventually(restored));

    // Lost again and never restored: ended (with a safe eject) at the deadline.
    server.drop();
    // The session has to be kept again before the clock moves, or the jump of 120 s would come
    // before its new countdown had begun.
    CO_ASSERT_TRUE(co_await eventually(kept));
    CO_ASSERT_TRUE(co_await advanceWhenWaiting(*f.clock, 120s));
    // Both must hold: the device is off its port and the session is no longer counted as kept.
    std::function<bool()> ended = [&] { return f.ports().empty() && !f.sessions.sessions->kept("s4"); };
    CO_ASSERT_TRUE(co_await eventually(ended, 10s));
    EXPECT_FALSE(f.logs->withMessage("kept session not restored by the server: ended").empty());
    auto detach = f.logs->withMessage("import: detach");
    CO_ASSERT_FALSE(detach.empty());
    // The last detach in the log is the one made at the deadline. Without force it takes the safe
    // eject, although no server asked for it.
    EXPECT_EQ(dorv::testing::LogCapture::attr(detach.back(), "force"), log::Value(false));
    CO_ASSERT_TRUE(co_await f.run.stop());
    server.stop();
  });
}

TEST(ImportStop, AStoppingAgentEjectsEveryImportAtOnceAndTakesThemWithinTheStopWindow) {
  Fixture f;
  f.serveDevices({"1-3", "1-5"});
  // Windows never answers these ejects: only the stop's window ends them.
  int ejecting = 0, atOnce = 0;
  bool warned = false;
  f.eject.safeEject = [&](Context ctx, int, std::optional<OpenWarn> warn) -> Task<Ejected> {
    warned = warned || warn.has_value();
    atOnce = std::max(atOnce, ++ejecting);
    (void)co_await sleepFor(ctx, 60s);
    --ejecting;
    co_return Ejected{.err = Error::make("SAFE_EJECT_TIMEOUT: the volume does not answer Windows")};
  };
  runTask([&](auto ex) -> Task<void> {
    WsTestServer server(ex);
    CO_ASSERT_TRUE(co_await f.begin(ex, server));
    server.sendText(attachOrder("a", "1-3", true));
    server.sendText(attachOrder("b", "1-5", true));
    std::function<bool()> attached = [&] {
      return Fixture::reports(server, "a", "step").size() + Fixture::reports(server, "b", "step").size() >= 2;
    };
    CO_ASSERT_TRUE(co_await eventually(attached, kAttachLimit));

    f.run.ctx.cancel();
    co_await passTime(*f.clock, 20s, 200ms);
    std::function<bool()> stopped = [&] { return *f.run.done; };
    CO_ASSERT_TRUE(co_await eventually(stopped));
    EXPECT_EQ(atOnce, 2);
    EXPECT_FALSE(warned);  // nobody is given time to close files
    EXPECT_EQ(f.logs->withMessage("import: detached").size(), 2u);
    EXPECT_TRUE(f.ports().empty());
    server.stop();
  });
}

// A detach already under way when the agent stops is held to the same window: its eject,
// which would otherwise take the grace, the flush and the eject request in full, gives up
// with the stop's own ejects.
TEST(ImportStop, ADetachAlreadyEjectingWhenTheAgentStopsEndsWithinTheStopWindow) {
  Fixture f;
  f.serveFlash();
  bool ejecting = false;
  f.eject.safeEject = [&](Context ctx, int, std::optional<OpenWarn>) -> Task<Ejected> {
    ejecting = true;
    (void)co_await sleepFor(ctx, 15s + 120s + 15s);
    co_return Ejected{.err = Error::make("SAFE_EJECT_TIMEOUT: the volume does not answer Windows")};
  };
  runTask([&](auto ex) -> Task<void> {
    WsTestServer server(ex);
    CO_ASSERT_TRUE(co_await f.begin(ex, server));
    server.sendText(attachOrder("a", "1-3", true));
    std::function<bool()> attached = [&] { return !Fixture::reports(server, "a", "step").empty(); };
    CO_ASSERT_TRUE(co_await eventually(attached, kAttachLimit));
    server.sendText(detachOrder("a", false));
    std::function<bool()> started = [&] { return ejecting; };
    CO_ASSERT_TRUE(co_await eventually(started, 10s));

    f.run.ctx.cancel();
    co_await passTime(*f.clock, 20s, 200ms);
    std::function<bool()> stopped = [&] { return *f.run.done; };
    CO_ASSERT_TRUE(co_await eventually(stopped));
    EXPECT_EQ(f.logs->withMessage("import: detach").size(), 1u);
    EXPECT_EQ(f.logs->withMessage("import: detached").size(), 1u);
    EXPECT_TRUE(f.ports().empty());
    server.stop();
  });
}

}  // namespace
}  // namespace dorv::agent
