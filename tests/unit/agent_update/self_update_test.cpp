// Offered releases as a running agent takes them: installed at once when nothing is in use,
// held back while devices are (with update_pending in the hello) until they are free, 30 min
// have passed or the offer is forced; handed over to the server with "agent.restarting"; and
// refused without touching the running build when anything about them is wrong.

#include <gtest/gtest.h>

#include <atomic>

#include "agent/control/agent.h"
#include "agent/control/current_server.h"
#include "agent/update/download.h"
#include "agent/update/self_update.h"
#include "agent/update/unpaired.h"
#include "base/clock.h"
#include "base/crypto.h"
#include "proto/catalogue.h"
#include "proto/codec.h"
#include "release_folder.h"
#include "release_host.h"
#include "support/background_run.h"
#include "support/log_capture.h"
#include "support/manual_time.h"
#include "support/run_task.h"
#include "support/ws_received.h"
#include "support/ws_test_server.h"
#include "test_release_key.h"

namespace dorv::agent::update {
namespace {

using namespace std::chrono_literals;
using dorv::testing::advanceWhenWaiting;
using dorv::testing::eventually;
using dorv::testing::LogCapture;
using dorv::testing::received;
using dorv::testing::runTask;
using dorv::testing::WsTestServer;
using testing::ReleaseHost;

const std::string kRunning = "0.6.49 build";
// Serves as the body the release host sends, the source of the manifest's digest and the content
// expected in the executable after an install.
const std::string kRelease = "0.7.0 build";

// What the update sees of the sessions, set by the test.
struct FakeSessions {
  std::atomic<int> sessions{0};
  std::vector<bool> restarting;  // every switch, in order
  int flushedDevices = 0;
  bool flushHangs = false;

  // The callbacks hold `this`, so the fake has to outlive the agent that gets them. As a fixture
  // member it does.
  Workload workload() {
    Workload w;
    w.sessions = [this] { return sessions.load(); };
    w.setRestarting = [this](bool on) { restarting.push_back(on); };
    w.flushImports = [this](Context limit) -> Task<FlushOutcome> {
      // A hanging flush waits until its limit is over. The outcome then carries false as its
      // second value, together with the device count set by the test.
      if (flushHangs) co_await waitDone(limit);
      co_return FlushOutcome{flushedDevices, !limit.done()};
    };
    return w;
  }
};

// Runs a real agent against a local WebSocket server and a local release host, with its executable
// in a temporary folder and its timers on a manual clock. Tests talk to it as the server would and
// then look at the files, the log and the restart count.
class SelfUpdateTest : public ::testing::Test {
 protected:
  SelfUpdateTest() {
    folder.put(folder.files.exe, kRunning);
  }
  void TearDown() override { setCurrentServer(""); }

  // The agent connected to `server` with the update subsystem, and `body` run beside it.
  void withAgent(std::function<Task<void>(WsTestServer& server, ReleaseHost& host)> body) {
    runTask([&](asio::any_io_executor ex) -> Task<void> {
      WsTestServer server(ex);
      ReleaseHost host(ex, kRelease);
      // release() needs the host's address. The host is local to this run, so the pointer, and
      // with it release(), is good only inside `body`.
      releaseHost = &host;
      auto agent = Agent::New(ex, {.Server = server.baseUrl(), .Token = "t"});
      agent->add(std::make_shared<SelfUpdate>(*agent, fake.workload(), setupFor()));
      // Counts the restart instead of ending the process, so the test can go on to check the
      // files.
      agent->Restart = [this] { ++restarts; };
      dorv::testing::BackgroundRun run;
      run.start(ex, [agent](Context ctx) { return agent->Run(ctx); });
      // An offer can reach the agent only over a live connection, so the body starts after the
      // first hello.
      const bool up = co_await eventually([&] { return !hellos(server).empty(); });
      CO_ASSERT_TRUE(up);
      co_await body(server, host);
      // The agent is stopped while both servers still stand, and the files are checked by the
      // tests after this, when nothing is changing them.
      CO_ASSERT_TRUE(co_await run.stop());
      host.stop();
      server.stop();
    });
  }

  UpdateSetup setupFor() {
    UpdateSetup setup;
    setup.version = "0.6.49";
    setup.releaseKey = key.publicBase64();
    setup.exePath = [this]() -> Result<std::string> { return folder.files.exe; };
    // The release host speaks plain HTTP; the manifest names it with https.
    setup.download = [](Context ctx, std::string url, std::string destination, std::string sha256) {
      return downloadVerified(std::move(ctx), "http://" + url.substr(8), std::move(destination),
                              std::move(sha256));
    };
    setup.healthy = &healthy;
    return setup;
  }
  proto::Manifest release(std::string version = "0.7.0") const {
    proto::Manifest m{.Version = std::move(version), .OS = "windows", .Arch = "amd64",
                      .URL = "https" + releaseHost->url("/dl/dorv-agent.exe").substr(4),
                      .SHA256 = sha256Hex(asBytes(kRelease))};
    // Signed last, once the signed fields are final. A test that alters one of them afterwards
    // must sign again, but may set `Force` freely, since it is not covered by the signature.
    m.Sig = key.sign(m.Signed());
    return m;
  }
  static void offer(WsTestServer& server, const proto::Manifest& m) {
    proto::Msg msg;
    msg.Type = proto::type::kAgentUpdate;
    msg.Update = m;
    server.sendText(proto::encode(msg));
  }
  static std::vector<proto::Msg> hellos(const WsTestServer& server) {
    return received(server, proto::type::kHello);
  }
  static std::string pendingInLastHello(const WsTestServer& server) {
    auto all = hellos(server);
    // The result is empty with no hello, with a hello without info, and with nothing pending. A
    // test that expects it to be empty should therefore have seen a version there first.
    return all.empty() || !all.back().Info ? "" : all.back().Info->UpdatePending;
  }
  // `n` is the total since the capture began, so a test that runs several agents passes the count
  // from before plus one.
  Task<bool> logged(std::string message, size_t n = 1) {
    std::function<bool()> seen = [this, message, n] { return logs->withMessage(message).size() >= n; };
    co_return co_await eventually(seen);
  }
  // Moves the clock to the next idle check. That passes a keep-alive ping, whose pong must be
  // in (the next ping is then 20 s away) before the clock moves again.
  Task<bool> nextIdleCheck() {
    const bool checked = co_await advanceWhenWaiting(*clock, 30s);
    std::function<bool()> ponged = [this] { return clock->pendingAt(clock->now() + 20s); };
    const bool answered = co_await eventually(ponged);
    // Both parts must hold: the check's timer was reached, and the connection is settled for the
    // next move of the clock.
    co_return checked && answered;
  }
  Task<bool> restartingSent(WsTestServer& server) {
    std::function<bool()> sent = [&server] { return !received(server, proto::type::kAgentRestarting).empty(); };
    co_return co_await eventually(sent);
  }
  // The agent says it restarts, the server answers, the agent restarts.
  Task<bool> handedOver(WsTestServer& server) {
    const bool told = co_await restartingSent(server);
    // The server's answer makes sense only after the agent has announced its restart, so without
    // that nothing is sent.
    if (!told) co_return false;
    server.sendText(R"({"type":"agent.restarting.ok"})");
    const bool ended = co_await restarted();
    co_return ended;
  }
  Task<bool> restarted() {
    // The count is not reset between runs; a test that starts more than one agent sets it back to
    // 0 first, or this would be true at once.
    std::function<bool()> done = [this] { return restarts > 0; };
    co_return co_await eventually(done);
  }
  // Reads the latest record with this message. A missing record or attribute comes back as text in
  // brackets, so that the failed comparison shows which of the two it was. The attribute has to
  // hold a string, or std::get throws.
  std::string attr(const std::string& message, std::string_view key) {
    auto records = logs->withMessage(message);
    if (records.empty()) return "(not logged)";
    auto value = LogCapture::attr(records.back(), key);
    return value ? std::get<std::string>(*value) : "(no " + std::string(key) + ")";
  }
  void expectInstalled() const {
    EXPECT_EQ(folder.at(folder.files.exe), kRelease);
    EXPECT_EQ(folder.at(folder.files.previous()), kRunning);
    // The marker holds the version that was running before, which is the one a rollback would
    // return to.
    EXPECT_EQ(folder.at(folder.files.pending()), "0.6.49");
    EXPECT_FALSE(folder.at(folder.files.newBuild()));
  }
  void expectUntouched() const {
    EXPECT_EQ(folder.at(folder.files.exe), kRunning);
    EXPECT_FALSE(folder.at(folder.files.previous()));
    EXPECT_FALSE(folder.at(folder.files.pending()));
    EXPECT_FALSE(folder.at(folder.files.newBuild())) << "no download is left behind";
    EXPECT_EQ(restarts, 0);
  }

  // The clock and the log capture are declared first, so they are destroyed last and outlast the
  // other members.
  timing::ScopedManualClock clock;
  dorv::testing::ScopedLogCapture logs;
  testing::ReleaseFolder folder;
  testing::TestReleaseKey key;
  HealthySignal healthy;
  FakeSessions fake;
  ReleaseHost* releaseHost = nullptr;
  // Raised by the agent's Restart callback and polled by restarted().
  std::atomic<int> restarts{0};
};

TEST_F(SelfUpdateTest, AnIdleAgentInstallsHandsOverAndRestarts) {
  withAgent([&](WsTestServer& server, ReleaseHost&) -> Task<void> {
    offer(server, release());
    CO_ASSERT_TRUE(co_await restartingSent(server));
    EXPECT_EQ(received(server, proto::type::kAgentRestarting)[0].Body, "0.7.0");
    server.sendText(R"({"type":"agent.restarting.ok"})");
    CO_ASSERT_TRUE(co_await restarted());
  });
  expectInstalled();
  // A single entry means the switch was turned on once and not turned back.
  EXPECT_EQ(fake.restarting, std::vector<bool>{true}) << "new sessions are refused from the swap on";
  EXPECT_EQ(logs->withMessage("update installed, restarting").size(), 1u);
  EXPECT_EQ(logs->withMessage("update: sessions handed to the server, restarting").size(), 1u);
  EXPECT_TRUE(logs->withMessage("update waits: devices in use").empty());
}

// The server's answer to "agent.restarting" decides how long the agent waits before it ends.
TEST_F(SelfUpdateTest, TheRestartWaitsForTheServersAnswerAtMostTwoSeconds) {
  struct Case {
    std::string name;
    std::optional<std::string> answer;  // none: the server says nothing
    timing::Duration restartAfter;
    std::string logLine;
  };
  for (const Case& tc : std::vector<Case>{
           {"answered", R"({"type":"agent.restarting.ok"})", 0s,
            "update: sessions handed to the server, restarting"},
           {"flush first", R"({"type":"agent.restarting.ok","body":"flush"})", 5s,
            "update: the receivers flush their volumes first"},
           {"silent server", std::nullopt, 2s, "update: the server did not answer agent.restarting, restarting anyway"},
       }) {
    SCOPED_TRACE(tc.name);
    // The three cases share one fixture. Without resetting the count, the executable and the
    // marker, what the last case installed could make this one pass.
    restarts = 0;
    folder.put(folder.files.exe, kRunning);
    (void)removeFile(folder.files.pending());
    // The log capture also spans the cases, so the check below looks for exactly one more line
    // than before.
    const size_t before = logs->withMessage(tc.logLine).size();
    withAgent([&](WsTestServer& server, ReleaseHost&) -> Task<void> {
      offer(server, release());
      CO_ASSERT_TRUE(co_await restartingSent(server));
      if (tc.answer) server.sendText(*tc.answer);
      if (tc.restartAfter > 0s) {
        // The manual clock stands still during this real pause, so an agent that restarted without
        // waiting would be caught here.
        co_await dorv::testing::realPause(50ms);
        EXPECT_EQ(restarts, 0) << "not before the wait is over";
        // Moves the clock 5 s for the flush case and 2 s for the silent server; an answered
        // restart skips this block, as it has no wait.
        CO_ASSERT_TRUE(co_await advanceWhenWaiting(*clock, tc.restartAfter));
      }
      CO_ASSERT_TRUE(co_await restarted());
    });
    EXPECT_EQ(logs->withMessage(tc.logLine).size(), before + 1);
    expectInstalled();
  }
}

TEST_F(SelfUpdateTest, ImportedVolumesAreFlushedBeforeTheRestartWithinFiveSeconds) {
  fake.flushedDevices = 2;
  // The flush now ends only when its limit does, which gives the outcome {2, false}.
  fake.flushHangs = true;
  withAgent([&](WsTestServer& server, ReleaseHost&) -> Task<void> {
    offer(server, release());
    // The flush comes before the announcement to the server, so the 5 s must pass before
    // handedOver can see "agent.restarting".
    CO_ASSERT_TRUE(co_await advanceWhenWaiting(*clock, 5s));
    CO_ASSERT_TRUE(co_await handedOver(server));
  });
  EXPECT_EQ(logs->withMessage("update: an imported volume did not finish its flush, restarting anyway").size(), 1u);
  // The count is logged even though the flush ran out of time, so both lines are expected.
  auto flushed = logs->withMessage("update: imported volumes flushed before the restart");
  ASSERT_EQ(flushed.size(), 1u);
  EXPECT_EQ(LogCapture::attr(flushed[0], "devices"), log::Value(int64_t{2}));
}

TEST_F(SelfUpdateTest, AnUpdateWaitsWhileDevicesAreInUseAndGoesOnceTheyAreFree) {
  fake.sessions = 1;
  withAgent([&](WsTestServer& server, ReleaseHost& host) -> Task<void> {
    offer(server, release());
    CO_ASSERT_TRUE(co_await logged("update waits: devices in use"));
    CO_ASSERT_TRUE(co_await eventually([&] { return pendingInLastHello(server) == "0.7.0"; }));
    // Still in use at the next checks: no second log line within the hour, nothing fetched.
    for (int check = 0; check < 3; ++check) CO_ASSERT_TRUE(co_await nextIdleCheck());
    EXPECT_EQ(logs->withMessage("update waits: devices in use").size(), 1u);
    // The download itself waits as well, not just the swap.
    EXPECT_EQ(host.requests, 0);
    // The agent is not told of this; it finds out at its next idle check, so the clock has to be
    // moved to one.
    fake.sessions = 0;
    CO_ASSERT_TRUE(co_await nextIdleCheck());
    CO_ASSERT_TRUE(co_await restartingSent(server));
    EXPECT_EQ(pendingInLastHello(server), "") << "the next hello no longer says it waits";
    server.sendText(R"({"type":"agent.restarting.ok"})");
    CO_ASSERT_TRUE(co_await restarted());
  });
  expectInstalled();
  EXPECT_TRUE(logs->withMessage("update goes although devices are in use: the server restores the sessions").empty());
}

TEST_F(SelfUpdateTest, ThirtyMinutesOfContinuousUseDoNotHoldTheUpdateBack) {
  fake.sessions = 1;
  withAgent([&](WsTestServer& server, ReleaseHost& host) -> Task<void> {
    offer(server, release());
    CO_ASSERT_TRUE(co_await logged("update waits: devices in use"));
    // Checks are 30 s apart, so 59 of them make 29m30s; the one after the loop is the 60th and
    // completes 30 minutes.
    for (int check = 1; check < 60; ++check) CO_ASSERT_TRUE(co_await nextIdleCheck());
    EXPECT_EQ(host.requests, 0) << "29m30s in use is not yet enough";
    CO_ASSERT_TRUE(co_await nextIdleCheck());
    CO_ASSERT_TRUE(co_await handedOver(server));
  });
  expectInstalled();
  const std::string goes = "update goes although devices are in use: the server restores the sessions";
  // The reason separates this path from a forced install, which logs the same message with
  // "install now".
  EXPECT_EQ(attr(goes, "why"), "busy for 30m0s");
  EXPECT_EQ(logs->withMessage("update waits: devices in use").size(), 1u);
}

TEST_F(SelfUpdateTest, AForcedOfferInstallsAtOnceAndTurnsAWaitingOneIntoNow) {
  fake.sessions = 2;
  withAgent([&](WsTestServer& server, ReleaseHost&) -> Task<void> {
    offer(server, release());
    CO_ASSERT_TRUE(co_await logged("update waits: devices in use"));
    // The same release again, forced: the one waiting is told to go.
    proto::Manifest forced = release();
    // Set after signing, which leaves the signature valid.
    forced.Force = true;
    offer(server, forced);
    CO_ASSERT_TRUE(co_await handedOver(server));
  });
  expectInstalled();
  const std::string goes = "update goes although devices are in use: the server restores the sessions";
  // The forced offer ends the wait without any move of the clock, so the reason given is the
  // request and not the time in use.
  EXPECT_EQ(attr(goes, "why"), "install now");
  EXPECT_EQ(logs->withMessage("update: install now, devices in use or not").size(), 1u);
}

TEST_F(SelfUpdateTest, ANewerOfferReplacesTheWaitingOneAndAnOlderOneDoesNot) {
  fake.sessions = 1;
  withAgent([&](WsTestServer& server, ReleaseHost&) -> Task<void> {
    offer(server, release("0.7.0"));
    // The first offer must already be the waiting one; otherwise the second would have nothing to
    // replace.
    CO_ASSERT_TRUE(co_await eventually([&] { return pendingInLastHello(server) == "0.7.0"; }));
    offer(server, release("0.8.0"));
    CO_ASSERT_TRUE(co_await logged("update: a newer release replaces the one waiting"));
    CO_ASSERT_TRUE(co_await eventually([&] { return pendingInLastHello(server) == "0.8.0"; }));
    // Newer than the running 0.6.49 but older than the waiting 0.8.0, so it must change nothing.
    offer(server, release("0.7.5"));
    CO_ASSERT_TRUE(co_await nextIdleCheck());
    EXPECT_EQ(pendingInLastHello(server), "0.8.0");
    fake.sessions = 0;
    CO_ASSERT_TRUE(co_await nextIdleCheck());
    CO_ASSERT_TRUE(co_await handedOver(server));
    EXPECT_EQ(received(server, proto::type::kAgentRestarting).back().Body, "0.8.0");
  });
  EXPECT_EQ(attr("update: a newer release replaces the one waiting", "was"), "0.7.0");
  // One line only: 0.8.0 replaced 0.7.0, and 0.7.5 replaced nothing.
  EXPECT_EQ(logs->withMessage("update: a newer release replaces the one waiting").size(), 1u);
}

TEST_F(SelfUpdateTest, OffersOfThisVersionOrOlderAreIgnored) {
  withAgent([&](WsTestServer& server, ReleaseHost& host) -> Task<void> {
    // The pre-release 0.6.49-rc2 counts as older than 0.6.49. The parts are compared as numbers,
    // so 0.6.9 is older too (9 < 49), although as text it would sort after.
    for (const char* version : {"0.6.49", "0.6.49-rc2", "0.6.9"}) offer(server, release(version));
    // An ignored offer leaves no event to wait for, so some real time is given in which an
    // unwanted download would show up.
    co_await dorv::testing::realPause(100ms);
    EXPECT_EQ(host.requests, 0);
  });
  expectUntouched();
  // Such offers are passed over quietly and not reported as refused.
  EXPECT_TRUE(logs->withMessage("update refused").empty());
}

TEST_F(SelfUpdateTest, WithAutomaticUpdatesOffOnlyAForcedOfferInstalls) {
  withAgent([&](WsTestServer& server, ReleaseHost& host) -> Task<void> {
    server.sendText(R"({"type":"welcome","roles":true,"no_auto_update":true})");
    co_await dorv::testing::realPause(50ms);
    offer(server, release());
    CO_ASSERT_TRUE(co_await logged("update not installed: «Автообновление» is off here"));
    // The offer is dropped before anything is fetched.
    EXPECT_EQ(host.requests, 0);
    proto::Manifest forced = release();
    forced.Force = true;
    offer(server, forced);
    CO_ASSERT_TRUE(co_await handedOver(server));
  });
  expectInstalled();
}

// Whatever is wrong with an offer or its download, the running build stays and nothing of the
// new one is left; the log says why.
TEST_F(SelfUpdateTest, AReleaseThatFailsAnyCheckLeavesTheRunningBuildAlone) {
  const std::string refused = "update refused";
  const std::string retrying = "update download, retrying";
  struct Case {
    std::string name;
    std::function<void(proto::Manifest&)> change;  // applied after signing
    ReleaseHost::Mode mode;
    std::string logLine, errPart;
  };
  for (const Case& tc : std::vector<Case>{
           {"bad signature", [](proto::Manifest& m) { m.URL += "?other"; }, ReleaseHost::Mode::serve, refused,
            "UPDATE_SIGNATURE_INVALID"},
           {"other platform", [this](proto::Manifest& m) {
              m.Arch = "arm64";
              // Signed again after the change, so the signature is valid and the platform is the
              // only thing wrong.
              m.Sig = key.sign(m.Signed());
            }, ReleaseHost::Mode::serve, refused, "UPDATE_WRONG_PLATFORM"},
           {"wrong digest", {}, ReleaseHost::Mode::otherBytes, retrying, "UPDATE_HASH_MISMATCH: "},
           {"over 100 MiB", {}, ReleaseHost::Mode::overLimit, retrying, "http: answer body over 104857600 bytes"},
           {"cut halfway", {}, ReleaseHost::Mode::cutHalfway, retrying, "EOF"},
           {"silent server", {}, ReleaseHost::Mode::silent, retrying, "context deadline exceeded"},
       }) {
    SCOPED_TRACE(tc.name);
    const size_t before = logs->withMessage(tc.logLine).size();
    withAgent([&](WsTestServer& server, ReleaseHost& host) -> Task<void> {
      host.mode = tc.mode;
      proto::Manifest m = release();
      if (tc.change) tc.change(m);
      offer(server, m);
      // The request must have arrived before the clock moves, so that the download is under way
      // when its 600 s run out.
      if (tc.mode == ReleaseHost::Mode::silent) {
        CO_ASSERT_TRUE(co_await eventually([&] { return host.requests > 0; }));
        CO_ASSERT_TRUE(co_await advanceWhenWaiting(*clock, 600s));
      }
      // The first failed attempt is enough. The clock is not moved to the next one, so the agent
      // is stopped while it waits to retry and adds no second line.
      CO_ASSERT_TRUE(co_await logged(tc.logLine, before + 1));
    });
    EXPECT_NE(attr(tc.logLine, "err").find(tc.errPart), std::string::npos) << attr(tc.logLine, "err");
    expectUntouched();
    // New sessions were not refused at any point, since no case got as far as a swap.
    EXPECT_TRUE(fake.restarting.empty());
  }
}

}  // namespace
}  // namespace dorv::agent::update

namespace dorv::agent::update {
namespace {

// Not yet paired: the agent asks the server itself, and again every 6 hours.
TEST_F(SelfUpdateTest, AnUnpairedComputerAsksForTheLatestReleaseEverySixHours) {
  // Does not use withAgent, because UpdateUnpaired creates the agent itself and hands it to the
  // callback, where the restart counter and the setup are put in.
  runTask([&](asio::any_io_executor ex) -> Task<void> {
    WsTestServer server(ex);
    ReleaseHost host(ex, kRelease);
    releaseHost = &host;
    proto::Manifest offered = release("0.6.49");  // nothing newer yet
    // Holds `offered` by reference, so assigning a new manifest later changes the next answer. Any
    // target but the exact path and query gets a 404, which would leave the agent without a
    // release.
    server.http = [&](const WsTestServer::Request& r) {
      if (r.target != "/v1/agent/latest?os=windows&arch=amd64") return WsTestServer::Answer{404, ""};
      return WsTestServer::Answer{200, json::encode(offered)};
    };
    dorv::testing::BackgroundRun run;
    run.start(ex, [&](Context ctx) -> Task<Error> {
      // The base URL is given with a slash at its end, and the exact match above shows that it
      // does not turn into a double one.
      co_await UpdateUnpaired(ctx, server.baseUrl() + "/", [&](Agent& core) {
        core.Restart = [this] { ++restarts; };
        return setupFor();
      });
      co_return Error();
    });
    CO_ASSERT_TRUE(co_await eventually([&] { return server.plainRequests.size() == 1; }));
    // Changed only after the first request is in. That one is answered with the version already
    // running, so the install below must come from the second.
    offered = release("0.7.0");
    CO_ASSERT_TRUE(co_await advanceWhenWaiting(*clock, std::chrono::hours(6)));
    CO_ASSERT_TRUE(co_await restarted());
    // One request at the start and one after six hours, with none in between.
    EXPECT_EQ(server.plainRequests.size(), 2u);
    CO_ASSERT_TRUE(co_await run.stop());
    host.stop();
    server.stop();
  });
  expectInstalled();
}

}  // namespace
}  // namespace dorv::agent::update
