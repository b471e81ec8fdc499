// The control channel lost while the agent is busy with work that outlives a connection: a kept
// LAN export whose relay pipe carries a live import, a file import's copy job whose block
// connection is still being dialled, and a detach waiting out its open-files grace. The agent
// is back on the server within the back-off, the kept export is restored there, and the work
// goes on to its own end. On a simulated computer that exports the flash drive and imports the
// loopback device from its own simulated usbipd-win, with the agent's clock in the test's hands.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agent/files/file_imports.h"
#include "agent/files/file_server.h"
#include "base/task_group.h"
#include "import_fixture.h"
#include "net/memory_pipe.h"
#include "platform/sim/sim_file_security.h"
#include "support/read_to_end.h"
#include "support/ws_received.h"

namespace dorv::agent {
namespace {

using namespace import_test;

constexpr const char* kFlashId = "USB\\VID_0781&PID_5567\\4C530001";
constexpr const char* kFlashBus = "1-3";
constexpr const char* kLoopbackBus = "1-5";
// The block connection's LAN dial, which ends by its own limit, not by the import's end.
constexpr auto kSlowDial = 10s;

Bytes importRequest(const std::string& busid) {
  Bytes r = {0x01, 0x11, 0x80, 0x03, 0, 0, 0, 0};
  r.resize(r.size() + 32, 0);
  std::copy(busid.begin(), busid.end(), r.begin() + 8);
  return r;
}

// An eject that Windows refuses while a program holds files: the user is warned and given the
// grace to close them.
ImportEject filesOpenEject() {
  ImportEject e = ImportEject::simple();
  e.safeEject = [](Context ctx, int, std::optional<OpenWarn> warn) -> Task<Ejected> {
    if (warn) {
      const timing::Duration grace = co_await warn->grace();
      (void)co_await sleepFor(ctx, grace);
    }
    co_return Ejected{};
  };
  return e;
}

class ChannelLoss : public ::testing::Test {
 protected:
  void SetUp() override {
    f.serveDevices({kFlashBus, kLoopbackBus});
    ::setenv("DORV_USBIPD_PORT", std::to_string(f.usbipdPort).c_str(), 1);
    const std::string volume = f.pc.root() + "/shared-volume";
    std::filesystem::create_directories(volume + "/docs");
    std::ofstream(volume + "/docs/a.txt") << "hello world\n";
    fileServer.emplace(std::vector<files::FileRoot>{{"E", volume + "/"}}, false, fileSecurity);
    f.eject = filesOpenEject();
  }
  void TearDown() override { ::unsetenv("DORV_USBIPD_PORT"); }

  // The file import reaches the exporter's file service over the LAN seam; the attach's test
  // and the job's stat connect at once, later dials are slow.
  LanDialer fileDialer(TaskGroup& serving) {
    return [this, &serving](Context, std::string, proto::Lan) -> Task<LanDialed> {
      if (++fileDials > 2) {
        ++slowDials;
        (void)co_await sleepFor(Context::background(), kSlowDial);
        co_return LanDialed{nullptr, 0, 0, "dial tcp 198.18.0.1:3242: i/o timeout"};
      }
      auto ends = net::memoryPipe(co_await asio::this_coro::executor);
      std::shared_ptr<net::Stream> exporterEnd = std::move(ends.second);
      serving.spawn("test file server", fileServer->serve(exporterEnd));
      co_return LanDialed{std::move(ends.first), 0, 0, ""};
    };
  }

  void addFileImports(TaskGroup& serving) {
    f.extend = [this, &serving](Agent& agent, Relays& relays) {
      fileImports = std::make_shared<files::FileImports>(
          agent, relays, fileDialer(serving), std::make_shared<plat::sim::SimFileSecurity>(plat::sim::World()),
          f.pc.root() + "/downloads");
      agent.add(fileImports);
      f.sessions.sessions->setDropFiles([imports = fileImports](std::string session) -> Task<std::optional<int64_t>> {
        co_return imports->dropFiles(session);
      });
    };
  }

  // A LAN connection of the export, as the LAN listener hands it over, that asks for a device
  // list: refused by the gate, it still makes the LAN the export's latest path.
  Task<std::string> lanConnection(TaskGroup& pipes, const std::string& session) {
    auto ex = f.sessions.exports->exportOf(session);
    if (!ex) co_return "no export";
    auto ends = net::memoryPipe(co_await asio::this_coro::executor);
    std::shared_ptr<net::Stream> agentEnd = std::move(ends.second);
    pipes.spawn("test LAN connection", f.sessions.exports->pipeExport(session, ex, agentEnd, "lan"));
    const Bytes devlist = {0x01, 0x11, 0x80, 0x05, 0, 0, 0, 0};
    Error wrote = co_await ends.first->write(devlist);
    if (wrote) co_return "write: " + wrote.message();
    co_return co_await dorv::testing::readToEnd(*ends.first);
  }

  bool reported(const WsTestServer& server, const std::string& session, std::string_view state,
                std::string_view step = "") const {
    for (const auto& m : Fixture::reports(server, session, state)) {
      if (step.empty() || m.Step == step) return true;
    }
    return false;
  }

  Fixture f;
  plat::sim::SimFileSecurity fileSecurity{plat::sim::World()};
  std::optional<files::FileServer> fileServer;  // once its volume exists
  std::shared_ptr<files::FileImports> fileImports;
  int fileDials = 0;
  int slowDials = 0;
};

TEST_F(ChannelLoss, TheAgentIsBackWithinTheBackOffAndRestoresItsKeptExportWhileLongWorkGoesOn) {
  runTask([&](auto ex) -> Task<void> {
    WsTestServer server(ex);
    WsTestServer relay(ex);
    TaskGroup serving(ex, "test file servers");
    TaskGroup lanPipes(ex, "test LAN pipes");
    addFileImports(serving);
    CO_ASSERT_TRUE(co_await f.begin(ex, server));
    f.sharing->store().set(kFlashId, true);

    // A LAN export whose live import came through a relay, the LAN its latest path.
    server.sendText(json{{"type", "session.export"}, {"session", "x1"}, {"gen", 7}, {"busid", kFlashBus},
                         {"lan", {{"key", std::string(64, 'k')}}}}.dump());
    std::function<bool()> ready = [&] { return reported(server, "x1", "exporter_ready"); };
    CO_ASSERT_TRUE(co_await eventually(ready, 20s));
    server.sendText(json{{"type", "stream.open"}, {"session", "x1"}, {"gen", 7},
                         {"relay", {{"name", "r1"}, {"url", relay.baseUrl()}, {"ticket", "tk"}}}}.dump());
    std::function<bool()> relayed = [&] { return relay.accepted == 1; };
    CO_ASSERT_TRUE(co_await eventually(relayed, 10s));
    const Bytes request = importRequest(kFlashBus);
    relay.sendBinary(std::string(request.begin(), request.end()));
    std::function<bool()> replied = [&] { return !f.logs->withMessage("export: usbipd replied").empty(); };
    CO_ASSERT_TRUE(co_await eventually(replied, 10s));
    const std::string refused = co_await lanConnection(lanPipes, "x1");
    CO_ASSERT_EQ(refused, std::string("\x01\x11\x00\x03\x00\x00\x00\x01", 8));

    // A copy job whose block connection is being dialled.
    server.sendText(json{{"type", "files.attach"}, {"session", "f1"}, {"gen", 3}, {"lan", {{"key", "good"}}}}.dump());
    std::function<bool()> filesUp = [&] { return reported(server, "f1", "connected"); };
    CO_ASSERT_TRUE(co_await eventually(filesUp, 10s));
    server.sendText(json{{"type", "files.req"}, {"session", "f1"}, {"gen", 3}, {"stream", "q1"},
                         {"body", json{{"op", "get"}, {"path", "E/docs/a.txt"}}.dump()}}.dump());
    std::function<bool()> dialling = [&] { return slowDials > 0; };
    CO_ASSERT_TRUE(co_await eventually(dialling, 10s));

    // An import being detached, its safe eject waiting for a program to close its files.
    server.sendText(attachOrder("i1", kLoopbackBus, true));
    std::function<bool()> attached = [&] { return reported(server, "i1", "step", "setup"); };
    CO_ASSERT_TRUE(co_await eventually(attached, kAttachLimit));
    server.sendText(detachOrder("i1", false));
    std::function<bool()> warned = [&] { return reported(server, "i1", "step", "files_open"); };
    CO_ASSERT_TRUE(co_await eventually(warned, 10s));

    const size_t before = server.texts.size();
    server.drop();
    std::function<bool()> kept = [&] { return f.sessions.sessions->kept("x1"); };
    CO_ASSERT_TRUE(co_await eventually(kept));
    // The back-off after a short connection is 1 s.
    co_await passTime(*f.clock, 2s, 100ms);
    std::function<bool()> back = [&] { return server.accepted == 2 && dorv::testing::helloFrom(server, before).has_value(); };
    CO_ASSERT_TRUE(co_await eventually(back));
    const proto::Msg hello = *dorv::testing::helloFrom(server, before);
    CO_ASSERT_EQ(hello.Held.size(), 1u);
    EXPECT_EQ(hello.Held[0].Session, "x1");
    EXPECT_EQ(hello.Held[0].Gen, 7);
    EXPECT_EQ(hello.Held[0].Role, "exporter");

    server.sendText(json{{"type", "session.restored"}, {"session", "x1"}, {"gen", 7}}.dump());
    std::function<bool()> restored = [&] { return !f.sessions.sessions->kept("x1"); };
    CO_ASSERT_TRUE(co_await eventually(restored));
    EXPECT_TRUE(f.sessions.exports->exportingBus(kFlashBus));
    EXPECT_TRUE(f.sessions.exports->streaming(kFlashBus));  // the relay pipe goes on
    EXPECT_TRUE(f.logs->withMessage("export stream closed").empty());

    // The rest ends by its own rules: the detach after its grace, reported on the new
    // connection, and the job of the ended file import as failed.
    co_await passTime(*f.clock, 16s, 200ms);
    std::function<bool()> detached = [&] { return reported(server, "i1", "detached"); };
    EXPECT_TRUE(co_await eventually(detached, 10s));
    std::function<bool()> jobEnded = [&] { return !f.logs->withMessage("files: download").empty(); };
    CO_ASSERT_TRUE(co_await eventually(jobEnded, 10s));
    EXPECT_NE(std::get<std::string>(*dorv::testing::LogCapture::attr(f.logs->withMessage("files: download")[0], "err")),
              "");
    EXPECT_TRUE(f.ports().empty());

    // The export's streams close 3 s after its end, on the agent's clock.
    f.run.ctx.cancel();
    co_await passTime(*f.clock, 5s, 100ms);
    CO_ASSERT_TRUE(co_await f.run.stop());
    co_await lanPipes.join();
    co_await serving.join();
    relay.stop();
    server.stop();
  });
}

}  // namespace
}  // namespace dorv::agent
