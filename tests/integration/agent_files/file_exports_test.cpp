// "files.export" on a simulated computer whose flash drive (1-3) is bound and shared, against a
// scripted control server: every refusal with its text, the volumes offered (by letter, or by
// position when a volume has none), a connection of the export answered by the file service
// instead of reaching usbipd, and the export's end with the control channel.

#include "agent/files/file_exports.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "integration/agent_sessions/shared_flash_fixture.h"
#include "net/memory_pipe.h"
#include "proto/codec.h"
#include "support/manual_time.h"
#include "support/run_task.h"
#include "support/ws_received.h"
#include "support/ws_test_server.h"
#include "unit/agent_files/raw_client.h"

namespace dorv::agent::files {
namespace {

using dorv::testing::eventually;
using dorv::testing::helloFrom;
using dorv::testing::runTask;
using dorv::testing::WsTestServer;
using nlohmann::json;

std::string fileExport(const std::string& session, const std::string& busid) {
  return json{{"type", "files.export"}, {"session", session}, {"gen", 9}, {"busid", busid},
              {"lan", {{"key", "k-" + session}}}}
      .dump();
}

class FileExportsTest : public SharedFlashAgentTest {
 protected:
  // Starts the agent with its file exports against the scripted server; true once it said hello.
  Task<bool> begin(asio::any_io_executor ex, WsTestServer& server) {
    server.greet = [](int) { return std::vector<std::string>{json{{"type", "welcome"}, {"roles", true}}.dump()}; };
    assembleAgent(ex, server);
    agent->add(std::make_shared<FileExports>(*agent, *sharing, *exports, plat::currentHost()));
    runAgent(ex);
    co_return co_await helloSeen(server);
  }

  // The one "session.state" report of a session: "state" or "state: error".
  Task<std::string> reported(WsTestServer& server, const std::string& session) {
    std::function<bool()> seen = [&] { return !reports(server, session).empty(); };
    if (!co_await eventually(seen, kToolTime)) co_return "no report";
    auto got = reports(server, session);
    if (got.size() != 1) co_return "reports: " + std::to_string(got.size());
    EXPECT_EQ(got[0].Gen, 9);
    co_return got[0].State + (got[0].Error.empty() ? "" : ": " + got[0].Error);
  }

  // Asks the export's file service over a stream handed to the export sessions, as the LAN
  // listener hands one over.
  Task<std::string> ask(const std::string& session, const std::string& request) {
    using namespace asio::experimental::awaitable_operators;
    auto executor = co_await asio::this_coro::executor;
    auto ends = net::memoryPipe(executor);
    RawClient client(std::move(ends.first));
    std::shared_ptr<net::Stream> exporterEnd = std::move(ends.second);
    std::string answer;
    auto asking = [&]() -> Task<void> {
      answer = co_await client.ask(request);
      client.conn->close();
    };
    auto serving = exports->pipeExport(session, exports->exportOf(session), exporterEnd, "lan");
    co_await (std::move(serving) && asking());
    co_return answer;
  }
};

TEST_F(FileExportsTest, EveryRefusalIsAFailedReportWithItsText) {
  runTask([&](auto ex) -> Task<void> {
    WsTestServer server(ex);
    CO_ASSERT_TRUE(co_await begin(ex, server));
    struct Case {
      std::string session, busid, want;
    };
    const std::vector<Case> cases = {
        {"a", "01234-1", "failed: BAD_BUSID"},
        {"b", "1-4", "failed: DEVICE_NOT_SHARED"},  // the keyboard: not shared
        {"c", "9-9", "failed: DEVICE_NOT_SHARED"},  // nothing there
        {"d", "1-3", "exporter_ready"},
        {"e", "1-3", "failed: DEVICE_BUSY"},  // the bus id is exported already
    };
    for (const auto& c : cases) {
      server.sendText(fileExport(c.session, c.busid));
      EXPECT_EQ(co_await reported(server, c.session), c.want) << c.session;
    }
    auto ready = exports->exportOf("d");
    CO_ASSERT_TRUE(ready != nullptr);
    EXPECT_EQ(ready->lanKey, "k-d");
    EXPECT_TRUE(ready->files != nullptr);

    exports->setRestarting(true);
    server.sendText(fileExport("f", "1-3"));
    EXPECT_EQ(co_await reported(server, "f"),
              "failed: UPDATING: this computer's Linkvane is installing an update, try again in a minute");
    exports->setRestarting(false);

    server.sendText(json{{"type", "session.detach"}, {"session", "d"}}.dump());
    std::function<bool()> ended = [&] { return !exports->exportingBus("1-3"); };
    CO_ASSERT_TRUE(co_await eventually(ended, kToolTime));

    // Attached by a USB/IP client: busy for files too.
    pc.editState("devtree.json", [](json& tree) { tree["nodes"][kFlashInstance]["usbipd"]["client"] = "198.18.0.9"; });
    server.sendText(fileExport("g", "1-3"));
    EXPECT_EQ(co_await reported(server, "g"), "failed: DEVICE_BUSY");
    pc.editState("devtree.json", [](json& tree) { tree["nodes"][kFlashInstance]["usbipd"].erase("client"); });

    // The volume's folder is gone: nothing readable.
    pc.editState("volumes.json", [](json& v) { v[0]["dir"] = "vols/none"; });
    server.sendText(fileExport("h", "1-3"));
    EXPECT_EQ(co_await reported(server, "h"), "failed: NO_VOLUMES: no readable file system on the device");

    CO_ASSERT_TRUE(co_await run.stop());
    server.stop();
  });
}

// A second partition without a drive letter is offered by its position; a volume of another
// disk is not offered. The connection is answered by the file service, not by usbipd.
TEST_F(FileExportsTest, TheDrivesVolumesAreServedOnTheExportsStreams) {
  pc.editState("volumes.json", [](json& v) {
    json second = v[0];
    second["name"] = "\\\\?\\Volume{00000000-0000-0000-0000-000000000002}";
    second["mount_paths"] = json::array();
    second["dir"] = "vols/second";
    json other = v[0];
    other["name"] = "\\\\?\\Volume{00000000-0000-0000-0000-000000000003}";
    other["storage"] = {7, 9};
    other["mount_paths"] = {"F:\\"};
    v.push_back(second);
    v.push_back(other);
  });
  ASSERT_FALSE(createDirectories(pc.fsPath("vols/second")));
  runTask([&](auto ex) -> Task<void> {
    WsTestServer server(ex);
    CO_ASSERT_TRUE(co_await begin(ex, server));
    server.sendText(fileExport("s", "1-3"));
    CO_ASSERT_EQ(co_await reported(server, "s"), "exporter_ready");

    EXPECT_EQ(co_await ask("s", R"({"op":"list"})"),
              R"({"entries":[{"name":"E","dir":true},{"name":"vol2","dir":true}]})");
    auto stat = json::parse(co_await ask("s", R"({"op":"stat","path":"E/README.txt"})"));
    EXPECT_EQ(stat["entry"]["name"], "README.txt");
    EXPECT_EQ(stat["entry"]["size"], 36);
    EXPECT_EQ(co_await ask("s", R"({"op":"put","path":"E/new.txt","size":1,"sha":"x"})"), R"({"err":"READ_ONLY"})");
    EXPECT_FALSE(exports->streaming("1-3"));

    CO_ASSERT_TRUE(co_await run.stop());
    server.stop();
  });
}

// A file session is no device session: its connection over the LAN does not keep it while the
// control channel is down. It ends with the channel and the next hello does not hold it.
TEST_F(FileExportsTest, AFileExportOverTheLanEndsWithTheChannelAndIsNotHeld) {
  runTask([&](auto ex) -> Task<void> {
    WsTestServer server(ex);
    CO_ASSERT_TRUE(co_await begin(ex, server));
    server.sendText(fileExport("s", "1-3"));
    CO_ASSERT_EQ(co_await reported(server, "s"), "exporter_ready");
    EXPECT_EQ(co_await ask("s", R"({"op":"list"})"), R"({"entries":[{"name":"E","dir":true}]})");

    const size_t before = server.texts.size();
    server.drop();
    std::function<bool()> ended = [&] { return !exports->exportingBus("1-3"); };
    EXPECT_TRUE(co_await eventually(ended, kToolTime));
    // Back after the 1-s back-off of a short connection.
    std::function<bool()> back = [&] { return helloFrom(server, before).has_value(); };
    for (int step = 0; step < 40 && !back(); ++step) {
      clock->advance(std::chrono::milliseconds(100));
      co_await dorv::testing::realPause(std::chrono::milliseconds(10));
    }
    CO_ASSERT_TRUE(co_await eventually(back));
    EXPECT_TRUE(helloFrom(server, before)->Held.empty());

    CO_ASSERT_TRUE(co_await run.stop());
    server.stop();
  });
}

}  // namespace
}  // namespace dorv::agent::files
