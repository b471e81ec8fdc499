// The agent against the real reference server: dorv-server runs as a child process on
// 127.0.0.1 with its own data folder, and runAgent runs in-process.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <nlohmann/json.hpp>

#include "agent/control/host_facts.h"
#include "agent/diag/log_tail.h"
#include "app/agent/commands.h"
#include "app/agent/config.h"
#include "app/agent/run_agent.h"
#include "base/clock.h"
#include "base/json.h"
#include "net/http_client.h"
#include "proto/build_settings.h"
#include "proto/records.h"
#include "support/background_run.h"
#include "support/child_process.h"
#include "support/serving_address.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/manual_time.h"
#include "support/run_task.h"
#include "support/sim_world.h"

namespace dorv::app {
namespace {

using dorv::testing::BackgroundRun;
using dorv::testing::ChildProcess;
using dorv::testing::eventually;
using dorv::testing::runTask;
using dorv::testing::ScopedLogCapture;
using namespace std::chrono_literals;

constexpr auto kSlowStart = 20s;  // a sanitizer build on a busy machine starts slowly

using dorv::testing::servingAddress;

// The info of the last hello the server stored for its one machine; empty before any.
std::string storedHello(const std::string& database) {
  sqlite3* db = nullptr;
  std::string hello;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 1000);
    sqlite3_stmt* query = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT hello FROM machines", -1, &query, nullptr) == SQLITE_OK &&
        sqlite3_step(query) == SQLITE_ROW) {
      if (auto text = sqlite3_column_text(query, 0)) hello = reinterpret_cast<const char*>(text);
    }
    sqlite3_finalize(query);
  }
  sqlite3_close(db);
  return hello;
}

class AgentWithDorvServer : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "dorv-agent-server-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(pattern.data()));
    root_ = pattern;
    std::filesystem::create_directories(root_ / "agent");
    ::setenv("DORV_DIR", (root_ / "agent").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("DORV_DIR");
    std::filesystem::remove_all(root_);
  }

  std::string dataDir() const { return (root_ / "server").string(); }

  Result<std::unique_ptr<ChildProcess>> startServer(const std::string& listen) {
    return ChildProcess::start({DORV_SERVER_BIN, "--data", dataDir(), "--insecure-http", "--listen", listen});
  }

  Error admin(const std::vector<std::string>& words) {
    std::vector<std::string> argv = {DORV_SERVER_BIN, "--data", dataDir()};
    argv.insert(argv.end(), words.begin(), words.end());
    auto run = testing::runProgram(argv);
    if (!run) return run.error();
    if (run->exitCode != 0) return errorf("dorv-server {}: exit {}: {}", words[0], run->exitCode, run->output);
    return Error();
  }

  // A new API token of account "acme"; empty when the admin command fails.
  std::string apiTokenOfAcme() {
    auto made = testing::runProgram({DORV_SERVER_BIN, "--data", dataDir(), "token", "create", "acme"});
    if (!made || made->exitCode != 0) return "";
    return made->output.substr(0, made->output.find('\n'));
  }

  // Pairs a computer the way an agent does, with the code confirmed for the account by the
  // server's admin command; the machine token.
  Task<Result<std::string>> pairMachine(std::string base, std::string account) {
    // Real time, before the agent's clock is taken over: the admin command of a sanitizer
    // build on a busy machine may take a while.
    auto ctx = Context::background().withTimeout(kSlowStart);
    net::HttpRequest start{.method = "POST", .url = base + "/v1/pair/start",
                           .body = R"({"name":"test-pc","hw":"hw-1","os":"windows"})"};
    auto started = co_await net::httpRequest(ctx, std::move(start));
    if (!started) co_return started.error();
    auto pairing = nlohmann::json::parse(started->body, nullptr, false);
    if (started->status != 201 || !pairing.is_object()) co_return errorf("pair start: {}", started->status);
    // Listening on port 0, the page a person opens must still name the port really bound.
    if (pairing.value("url", "").rfind(base + "/pair?code=", 0) != 0) {
      co_return errorf("pair url {}", pairing.value("url", ""));
    }
    if (Error err = admin({"pair", "confirm", pairing.value("code", ""), account})) co_return err;
    net::HttpRequest poll{.url = base + "/v1/pair/poll?poll=" + pairing.value("poll", "")};
    auto polled = co_await net::httpRequest(ctx, std::move(poll));
    if (!polled) co_return polled.error();
    auto paired = nlohmann::json::parse(polled->body, nullptr, false);
    if (polled->status != 200 || !paired.is_object()) co_return errorf("pair poll: {}", polled->status);
    co_return paired.value("token", "");
  }

  // Account "acme", the server on a free port and a computer of the account paired with it,
  // its configuration saved for runAgent: the address the server listens on.
  Task<Result<std::string>> serveAndPair(std::unique_ptr<ChildProcess>& server) {
    if (Error err = admin({"account", "create", "acme"})) co_return err;
    auto started = startServer("127.0.0.1:0");
    if (!started) co_return started.error();
    server = std::move(*started);
    std::string address;
    std::function<bool()> listening = [&] {
      address = servingAddress(server->output());
      return !address.empty();
    };
    const bool up = co_await eventually(listening, kSlowStart);
    if (!up) co_return errorf("not serving: {}", server->output());
    auto token = co_await pairMachine("http://" + address, "acme");
    if (!token) co_return token.error();
    if (token->empty()) co_return errorf("no machine token");
    Config cfg;
    cfg.Server = "http://" + address;
    cfg.Token = *token;
    if (Error err = saveConfig(cfg)) co_return err;
    co_return address;
  }

  // The account's API as the holder of one of its API tokens calls it.
  struct AccountApi {
    std::string base;
    std::string bearer;

    Task<Result<net::HttpResponse>> call(std::string method, std::string path, std::string body = "") const {
      net::HttpRequest r{.method = std::move(method), .url = base + path, .headers = {{"Authorization", bearer}},
                         .body = std::move(body)};
      co_return co_await net::httpRequest(Context::background(), std::move(r));
    }
  };

  // serveAndPair, then a new API token of the account: its API on that server.
  Task<Result<AccountApi>> serveAndPairWithApi(std::unique_ptr<ChildProcess>& server) {
    auto serving = co_await serveAndPair(server);
    if (!serving) co_return serving.error();
    const std::string apiToken = apiTokenOfAcme();
    if (apiToken.empty()) co_return errorf("no API token of acme");
    co_return AccountApi{.base = "http://" + *serving, .bearer = "Bearer " + apiToken};
  }

  std::filesystem::path root_;
  ScopedLogCapture logs;
};

TEST_F(AgentWithDorvServer, SaysHelloAndComesBackAfterTheServerRestarts) {
  runTask([&](auto ex) -> Task<void> {
    std::unique_ptr<ChildProcess> server;
    auto serving = co_await serveAndPair(server);
    if (!serving) ADD_FAILURE() << serving.error().message();
    CO_ASSERT_TRUE(serving);
    const std::string address = *serving;

    // From here the agent's waits move only when the test says.
    timing::ScopedManualClock clock;
    BackgroundRun agent;
    agent.start(ex, runAgent);
    const std::string database = dataDir() + "/dorv-server.db";
    std::string hello;
    CO_ASSERT_TRUE(co_await eventually([&] {
      hello = storedHello(database);
      return !hello.empty();
    }, kSlowStart));
    proto::Info info;
    CO_ASSERT_FALSE(json::decode(hello, info));
    // Outside a simulated world the platform may know no host name; the hello carries its answer.
    EXPECT_EQ(info.Name, agent::HostFacts::native().hostName());
    EXPECT_TRUE(info.OS.starts_with("windows/amd64 ")) << info.OS;
    EXPECT_EQ(info.Version, proto::kVersion);
    EXPECT_TRUE(info.Files);

    // SIGTERM: the server closes the channel with "going away" and ends.
    server->terminate();
    CO_ASSERT_TRUE(co_await eventually([&] { return server->wait(0ms) >= 0; }, kSlowStart));
    auto again = startServer(address);
    CO_ASSERT_TRUE(again);
    CO_ASSERT_TRUE(co_await eventually([&] { return !servingAddress((*again)->output()).empty(); }, kSlowStart));
    // The agent waits a second before it dials again.
    CO_ASSERT_TRUE(co_await dorv::testing::advanceWhenWaiting(*clock, std::chrono::seconds(1)));
    CO_ASSERT_TRUE(co_await eventually([&] {
      return (*again)->output().find("agent connected") != std::string::npos;
    }, kSlowStart));
    EXPECT_GE(logs->withMessage("connected").size(), 2u);
    EXPECT_FALSE(logs->withMessage("control channel down, reconnecting").empty());

    CO_ASSERT_TRUE(co_await agent.stop());
    EXPECT_TRUE(agent.result->is(kCanceled)) << agent.result->message();
    EXPECT_EQ((*again)->stop(), 0);
  });
}

// The account shares a device through the API; the agent on a simulated computer binds it and
// its next inventory shows it shared, which the server's "devices" command lists.
TEST_F(AgentWithDorvServer, DeviceSharedThroughTheApiIsListedShared) {
  dorv::testing::SimWorld pc;
  runTask([&](auto ex) -> Task<void> {
    std::unique_ptr<ChildProcess> server;
    auto api = co_await serveAndPairWithApi(server);
    if (!api) ADD_FAILURE() << api.error().message();
    CO_ASSERT_TRUE(api);
    auto devices = [&] {
      auto listed = testing::runProgram({DORV_SERVER_BIN, "--data", dataDir(), "devices", "acme"});
      return listed && listed->exitCode == 0 ? listed->output : std::string();
    };

    timing::ScopedManualClock clock;
    BackgroundRun agent;
    agent.start(ex, runAgent);
    CO_ASSERT_TRUE(co_await eventually([&] { return devices().find("\t1-3\t") != std::string::npos; }, kSlowStart));
    std::string before = devices();
    EXPECT_NE(before.find("\t1-3\tUSB Mass Storage Device\tnot shared\n"), std::string::npos) << before;
    EXPECT_NE(before.find("\t1-4\tUSB Input Device\trefused (DENY_CLASS_KEYBOARD)\n"), std::string::npos) << before;

    auto state = co_await api->call("GET", "/api/state");
    CO_ASSERT_TRUE(state && state->status == 200);
    std::string machine = nlohmann::json::parse(state->body)["machines"][0].value("id", "");
    // A bus id the computer does not have is refused, not passed on to the agent.
    nlohmann::json unknown = {{"machine", machine}, {"busid", "9-9"}, {"on", true}};
    auto refused = co_await api->call("POST", "/api/share", unknown.dump());
    CO_ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 404);
    EXPECT_EQ(nlohmann::json::parse(refused->body, nullptr, false).value("error", ""), "device not found");

    nlohmann::json order = {{"machine", machine}, {"busid", "1-3"}, {"on", true}};
    auto shared = co_await api->call("POST", "/api/share", order.dump());
    CO_ASSERT_TRUE(shared && shared->status == 200);
    // A coming pass reports it (how many passes the bind takes depends on the machine's load).
    std::string after;
    const auto giveUp = std::chrono::steady_clock::now() + kSlowStart;
    while (after.find("\t1-3\tUSB Mass Storage Device\tshared\n") == std::string::npos &&
           std::chrono::steady_clock::now() < giveUp) {
      CO_ASSERT_TRUE(co_await dorv::testing::advanceWhenWaiting(*clock, std::chrono::seconds(3)));
      co_await dorv::testing::realPause(std::chrono::milliseconds(300));
      after = devices();
    }
    EXPECT_NE(after.find("\t1-3\tUSB Mass Storage Device\tshared\n"), std::string::npos) << after;
    EXPECT_FALSE(pc.state("devtree.json")["nodes"]["USB\\VID_0781&PID_5567\\4C530001"]["usbipd"]["persisted_guid"].is_null());

    CO_ASSERT_TRUE(co_await agent.stop());
    EXPECT_EQ(server->stop(), 0);
  });
}

// In diagnostic mode, switched on through the account API, the agent's first metrics record
// comes 30 s after it connects, and a log asked for through the API arrives as its last 256 KiB.
TEST_F(AgentWithDorvServer, DiagnosticModeBringsMetricsAndTheLogsTail) {
  dorv::testing::SimWorld pc;
  const std::string logFile = (root_ / "agent.log").string();
  std::string log;
  for (int i = 0; log.size() < (1 << 20); ++i) log += "line " + std::to_string(i) + " of the agent's log\n";
  std::ofstream(logFile, std::ios::binary) << log;
  agent::setLogFilePath(logFile);
  runTask([&](auto ex) -> Task<void> {
    std::unique_ptr<ChildProcess> server;
    auto api = co_await serveAndPairWithApi(server);
    if (!api) ADD_FAILURE() << api.error().message();
    CO_ASSERT_TRUE(api);
    auto state = co_await api->call("GET", "/api/state");
    CO_ASSERT_TRUE(state && state->status == 200);
    const std::string machine = nlohmann::json::parse(state->body)["machines"][0].value("id", "");
    auto on = co_await api->call("POST", "/api/diag/" + machine, R"({"on":true})");
    CO_ASSERT_TRUE(on && on->status == 200);
    auto stored = [&]() -> Task<nlohmann::json> {
      auto got = co_await api->call("GET", "/api/diag/" + machine);
      co_return got && got->status == 200 ? nlohmann::json::parse(got->body, nullptr, false) : nlohmann::json();
    };

    timing::ScopedManualClock clock;
    BackgroundRun agent;
    agent.start(ex, runAgent);
    // The dial has a limit of its own: the clock moves once the hello is in, after which the
    // connection's loops have started.
    const std::string database = dataDir() + "/dorv-server.db";
    CO_ASSERT_TRUE(co_await eventually([&] { return !storedHello(database).empty(); }, kSlowStart));
    const auto connectedAt = clock->now();
    // The metrics loop starts its 30 s once the connection's loops run; another loop's 30-s wait
    // may be what the clock first finds, before the metrics loop waits. So the clock moves by
    // 30 s whenever something waits that long, until the record is in.
    nlohmann::json diag;
    const auto giveUp = std::chrono::steady_clock::now() + kSlowStart;
    while (std::chrono::steady_clock::now() < giveUp) {
      if (clock->pendingAt(clock->now() + 30s)) clock->advance(30s);
      diag = co_await stored();
      if (diag.is_object() && diag["metrics"].is_object()) break;
      co_await dorv::testing::realPause(100ms);
    }
    EXPECT_GE(clock->now() - connectedAt, 30s);
    CO_ASSERT_TRUE(diag.is_object() && diag["metrics"].is_object());
    const auto& metrics = diag["metrics"];
    EXPECT_TRUE(diag["diag"].get<bool>());
    EXPECT_EQ(metrics.value("version", ""), std::string(proto::kVersion));
    EXPECT_GE(metrics.value("rtt_ms", -1), 0) << "the server answers /healthz";
    EXPECT_EQ(metrics.value("os", ""), "10.0.19045") << "the simulated Windows";
    for (const char* key : {"uptime_s", "heap_mb", "goroutines", "imports", "exports", "devices", "denied",
                            "reconnects", "exporter", "importer"}) {
      EXPECT_TRUE(metrics.contains(key)) << key;
    }
    EXPECT_TRUE(metrics["doctor"]["services"].is_object()) << metrics.dump();
    EXPECT_TRUE(metrics["doctor"].contains("lan_3242")) << metrics.dump();
    EXPECT_FALSE(logs->withMessage("driver doctor").empty());

    // A jump of the clock while a ping waits for its pong ends the channel, so the agent may be
    // dialling again: asked until it is online.
    bool asked = false;
    for (const auto end = std::chrono::steady_clock::now() + kSlowStart; !asked && std::chrono::steady_clock::now() < end;) {
      auto answer = co_await api->call("POST", "/api/diag/" + machine + "/log");
      asked = answer && answer->status == 202;
      if (!asked) co_await dorv::testing::realPause(100ms);
    }
    CO_ASSERT_TRUE(asked);
    const std::string tail = log.substr(log.size() - 262144);
    CO_ASSERT_TRUE(co_await eventually([&] {
      auto listed = testing::runProgram({DORV_SERVER_BIN, "--data", dataDir(), "diag", machine});
      return listed && listed->output.size() >= tail.size() &&
             listed->output.compare(listed->output.size() - tail.size(), tail.size(), tail) == 0;
    }, kSlowStart));
    diag = co_await stored();
    EXPECT_EQ(diag.value("log", ""), tail);

    CO_ASSERT_TRUE(co_await agent.stop());
    EXPECT_EQ(server->stop(), 0);
  });
  agent::setLogFilePath("");
}

// "unlink" undoes this system's shares here and has the server forget the computer; without a
// server it still does the local part and says what it could not do.
TEST_F(AgentWithDorvServer, UnlinkUnsharesHereAndRemovesTheComputer) {
  dorv::testing::SimWorld pc;
  std::unique_ptr<ChildProcess> server;
  std::string address;
  runTask([&](auto) -> Task<void> {
    auto serving = co_await serveAndPair(server);
    if (!serving) ADD_FAILURE() << serving.error().message();
    if (serving) address = *serving;
  });
  ASSERT_FALSE(address.empty());
  const std::string flash = "USB\\VID_0781&PID_5567\\4C530001";
  pc.editState("devtree.json", [&](auto& t) {
    t["nodes"][flash]["usbipd"]["persisted_guid"] = "{11111111-0000-0000-0000-000000000001}";
  });
  std::ofstream(root_ / "agent" / "shares.json") << R"({"devices":["USB\\VID_0781&PID_5567\\4C530001"]})";
  auto machines = [&] {
    auto listed = testing::runProgram({DORV_SERVER_BIN, "--data", dataDir(), "machines", "acme"});
    return listed && listed->exitCode == 0 ? listed->output : std::string("<failed>");
  };
  ASSERT_NE(machines(), "");

  // The agent's firewall rules go too, since its service does not run here.
  pc.editState("firewall.json", [](auto& fw) {
    for (const char* name : {"DORV-LAN", "DORV-mDNS", "DORV-usbipd-block"}) {
      fw["rules"].push_back({{"name", name}, {"text", "dir=in"}, {"enabled", true}});
    }
  });
  std::string said;
  auto unlink = [&said](std::string& errors) {
    std::istringstream in;
    std::ostringstream out, err;
    Console io{in, out, err};
    int code = dispatch({"dorv-agent", "unlink"}, io);
    errors = err.str();
    said = out.str();
    return code;
  };
  std::string errors;
  EXPECT_EQ(unlink(errors), 0);
  EXPECT_EQ(errors, "");
  EXPECT_EQ(said,
            "firewall rule removed: DORV-LAN\nfirewall rule removed: DORV-mDNS\n"
            "firewall rule removed: DORV-usbipd-block\n");
  EXPECT_EQ(pc.state("firewall.json")["rules"].size(), 1u) << "usbipd-win's own rule stays";
  EXPECT_EQ(machines(), "");
  EXPECT_TRUE(pc.state("devtree.json")["nodes"][flash]["usbipd"]["persisted_guid"].is_null());
  // Again: the server no longer knows the token, which counts as done; no rule is left to remove.
  EXPECT_EQ(unlink(errors), 0);
  EXPECT_EQ(errors, "");
  EXPECT_EQ(said, "");

  EXPECT_EQ(server->stop(), 0);
  EXPECT_EQ(unlink(errors), 0);
  EXPECT_EQ(errors.rfind("unlink: ", 0), 0u) << errors;
}

// A person pairs the computer: "dorv-agent pair" prints the link, the page is opened in headless
// Chromium, signed in with the account's personal token and confirmed; the command then saves
// the token. The page as the person saw it is kept as build/dev/pairing-page.png.
TEST_F(AgentWithDorvServer, PairCommandIsConfirmedInABrowser) {
  ASSERT_FALSE(admin({"account", "create", "acme"}));
  const std::string apiToken = apiTokenOfAcme();
  ASSERT_FALSE(apiToken.empty());
  auto server = startServer("127.0.0.1:0");
  ASSERT_TRUE(server);
  std::string address;
  for (auto end = timing::Clock::now() + kSlowStart; address.empty() && timing::Clock::now() < end;) {
    address = servingAddress((*server)->output());
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(address.empty()) << (*server)->output();

  auto agent = ChildProcess::start({DORV_AGENT_BIN, "pair", "-server", "http://" + address, "-name", "Lab <PC>",
                                    "-no-browser"});
  ASSERT_TRUE(agent);
  std::string link;
  for (auto end = timing::Clock::now() + kSlowStart; link.empty() && timing::Clock::now() < end;) {
    std::string out = (*agent)->output();
    size_t at = out.find("Open: ");
    if (at != std::string::npos && out.find('\n', at) != std::string::npos) {
      link = out.substr(at + 6, out.find('\n', at) - at - 6);
    }
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(link.rfind("http://" + address + "/pair?code=", 0), 0u) << (*agent)->output();

  std::string screenshot = std::string(DORV_BUILD_DIR) + "/pairing-page.png";
  std::filesystem::remove(screenshot);
  auto browser = testing::runProgram({PAIR_IN_BROWSER, link, apiToken, screenshot}, 90s);
  ASSERT_TRUE(browser);
  if (browser->exitCode == 77) GTEST_SKIP() << "headless Chromium is not available: " << browser->output;
  ASSERT_EQ(browser->exitCode, 0) << browser->output;
  EXPECT_TRUE(std::filesystem::file_size(screenshot) > 0);

  ASSERT_EQ((*agent)->wait(kSlowStart), 0) << (*agent)->output();
  EXPECT_NE((*agent)->output().find("Готово: компьютер «Lab <PC>» привязан."), std::string::npos);
  auto saved = loadConfig();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->Server, "http://" + address);
  EXPECT_FALSE(saved->Token.empty());
}

}  // namespace
}  // namespace dorv::app
