// Pairing end to end: the agent's unattended pairing inside runAgent and the "pair" command,
// against the reference server's core on a thread of its own, with the code confirmed through
// the server's pairing page as a browser posts it.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "agent/state/data_files.h"
#include "app/agent/commands.h"
#include "app/agent/config.h"
#include "app/agent/run_agent.h"
#include "app/console/machine_info.h"
#include "base/clock.h"
#include "integration/server/pairing_browser.h"
#include "integration/server/server_fixture.h"
#include "support/log_capture.h"
#include "support/manual_time.h"
#include "support/plain_sim_host.h"
#include "support/run_task.h"

namespace dorv::app {
namespace {

using dorv::server::HubOptions;
using dorv::server::testing::Browser;
using dorv::server::testing::csrfOf;
using dorv::server::testing::ServerFixture;
using dorv::testing::advanceWhenWaiting;
using dorv::testing::eventually;
using dorv::testing::runTask;
using dorv::testing::ScopedLogCapture;
using namespace std::chrono_literals;

// The one pairing code the server has handed out, or empty.
std::string onlyCode(const std::string& database) {
  // Any failure, such as a missing file or table, gives an empty string, so callers can simply ask
  // again until a code appears.
  sqlite3* db = nullptr;
  std::string code;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    // The running server may hold a lock on the file; wait up to a second for it instead of
    // failing at once.
    sqlite3_busy_timeout(db, 1000);
    sqlite3_stmt* query = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT code FROM pairings", -1, &query, nullptr) == SQLITE_OK &&
        sqlite3_step(query) == SQLITE_ROW) {
      // The text is null for an SQL NULL, which a std::string must not be built from. It is copied
      // here because finalizing the query invalidates the pointer.
      if (auto text = sqlite3_column_text(query, 0)) code = reinterpret_cast<const char*>(text);
    }
    // Does nothing when the prepare failed and left the query null.
    sqlite3_finalize(query);
  }
  sqlite3_close(db);
  return code;
}

class AgentPairing : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "dorv-agent-pairing-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so the pattern has to be a writable string and
    // is the real path only after this call.
    ASSERT_TRUE(::mkdtemp(pattern.data()));
    dir_ = pattern;
    ::setenv("DORV_DIR", dir_.c_str(), 1);
    agent::setMachineFilePath((dir_ / "machine.json").string());
  }
  void TearDown() override {
    agent::setMachineFilePath("");
    ::unsetenv("DORV_DIR");
    std::filesystem::remove_all(dir_);
  }

  HubOptions options(bool anonymous) {
    HubOptions o;
    o.anonymous = anonymous;
    // The server reads its time from now_, so a test can expire a code by adding to it. This is
    // separate from the manual clock that drives the agent's waits.
    o.unixTime = [this] { return now_.load(); };
    return o;
  }

  static std::string base(ServerFixture& server) { return "http://127.0.0.1:" + std::to_string(server.port()); }

  // Signs in on the page of `code` with the account's token and presses `action`.
  static int decide(ServerFixture& server, const std::string& token, const std::string& code,
                    const std::string& action) {
    // One Browser makes all the requests, so the sign-in carries over to the decision. The page is
    // opened again after signing in because the decision is posted with the csrf value of that
    // newer page. Only the status of the last post is returned.
    Browser b{server.port()};
    auto login = b.open(code);
    b.post("/pair/signin", {{"code", code}, {"token", token}, {"csrf", csrfOf(login.body)}});
    auto page = b.open(code);
    return b.post("/pair/decide", {{"code", code}, {"action", action}, {"csrf", csrfOf(page.body)}}).status;
  }

  dorv::testing::PlainSimHost computer_;  // its host name names the computer
  std::filesystem::path dir_;
  // Atomic because the test changes it while the server, on its own thread, may be reading it.
  std::atomic<int64_t> now_{1'700'000'000};
};

// Takes one agent run through three codes: the first is refused, the second expires and the third
// is confirmed. After each outcome the manual clock has to be moved before the agent notices.
TEST_F(AgentPairing, RunAgentPairsByCodeThroughThePageAndConnects) {
  timing::ScopedManualClock clock;
  ScopedLogCapture logs;
  ServerFixture server(options(false));
  const std::string apiToken = server.account("acme").second;
  Config cfg;
  // The trailing slash is deliberate: the checks below expect the address without it, both in the
  // machine file and in the saved configuration.
  cfg.Server = base(server) + "/";
  cfg.ShareOnly = true;
  ASSERT_FALSE(saveConfig(cfg));

  runTask([&](auto ex) -> Task<void> {
    auto ctx = Context::background().withCancel();
    std::optional<Error> done;
    // Runs beside the test body and refers to its ctx and done, so the body must not finish before
    // done is set.
    asio::co_spawn(ex, [&]() -> Task<void> { done = co_await runAgent(ctx); }, asio::detached);

    // The window program learns the code from the machine file.
    std::string first;
    CO_ASSERT_TRUE(co_await eventually([&] { return !(first = readMachine().pairCode).empty(); }));
    EXPECT_EQ(readMachine().server, base(server));
    // Refused: the wait ends and a new code is shown.
    EXPECT_EQ(decide(server, apiToken, first, "refuse"), 200);
    CO_ASSERT_TRUE(co_await advanceWhenWaiting(*clock, 2s));
    std::string second;
    CO_ASSERT_TRUE(co_await eventually([&] {
      second = readMachine().pairCode;
      // The file may still hold the refused code or none at all, so only a non-empty, different
      // code proves that pairing started over.
      return !second.empty() && second != first;
    }));
    // Expired: the same again.
    now_ += 10 * 60;
    // Two clocks are involved: the 600 seconds added above expire the code on the server, and
    // these two seconds end the agent's wait so that it finds out.
    CO_ASSERT_TRUE(co_await advanceWhenWaiting(*clock, 2s));
    std::string third;
    CO_ASSERT_TRUE(co_await eventually([&] {
      third = readMachine().pairCode;
      return !third.empty() && third != second;
    }));
    EXPECT_EQ(decide(server, apiToken, third, "confirm"), 200);
    CO_ASSERT_TRUE(co_await advanceWhenWaiting(*clock, 2s));

    std::string machine;
    CO_ASSERT_TRUE(co_await eventually([&] { return !(machine = readMachine().machine).empty(); }));
    // The hub belongs to the server's thread, so the question is put through onServer rather than
    // asked directly from here.
    CO_ASSERT_TRUE(co_await eventually([&] { return server.onServer([&] { return server.hub().online(machine); }); }));
    auto saved = loadConfig();
    CO_ASSERT_TRUE(saved);
    EXPECT_EQ(saved->Server, base(server));
    EXPECT_FALSE(saved->Token.empty());
    EXPECT_TRUE(saved->ShareOnly);
    EXPECT_EQ(readMachine().pairCode, "");
    // The refused and the expired round must not log this, hence exactly one.
    EXPECT_EQ(logs->withMessage("paired").size(), 1u);
    ctx.cancel();
    CO_ASSERT_TRUE(co_await eventually([&] { return done.has_value(); }));
    EXPECT_TRUE(done->is(kCanceled)) << done->message();
  });
}

// The agent starts with a token whose machine the server has already deleted. It has to drop that
// token and register anew within the same run; the server allows anonymous computers, so no code
// is confirmed here.
TEST_F(AgentPairing, RemovedComputerRegistersAgainWithoutARestart) {
  timing::ScopedManualClock clock;
  ScopedLogCapture logs;
  ServerFixture server(options(true));
  auto old = server.machine(server.account("acme").first, "PC");
  ASSERT_FALSE(server.store().removeMachine(old.machine.id));
  Config cfg;
  cfg.Server = base(server);
  cfg.Token = old.token;
  ASSERT_FALSE(saveConfig(cfg));
  // Seeds the old id, so the wait below must look for a different id and not just for any. The
  // temporary stream closes the file at the end of this statement, before the agent starts.
  std::ofstream(dir_ / "machine.json") << R"({"machine":")" << old.machine.id << R"("})";

  runTask([&](auto ex) -> Task<void> {
    auto ctx = Context::background().withCancel();
    std::optional<Error> done;
    asio::co_spawn(ex, [&]() -> Task<void> { done = co_await runAgent(ctx); }, asio::detached);
    std::string machine;
    CO_ASSERT_TRUE(co_await eventually([&] {
      machine = readMachine().machine;
      return !machine.empty() && machine != old.machine.id;
    }, 20s));
    CO_ASSERT_TRUE(co_await eventually([&] { return server.onServer([&] { return server.hub().online(machine); }); }));
    auto saved = loadConfig();
    CO_ASSERT_TRUE(saved);
    EXPECT_NE(saved->Token, old.token);
    EXPECT_EQ(logs->withMessage("computer removed from the account: forgetting the token, pairing again").size(), 1u);
    EXPECT_EQ(logs->withMessage("registered without an account").size(), 1u);
    ctx.cancel();
    CO_ASSERT_TRUE(co_await eventually([&] { return done.has_value(); }));
  });
}

// The "pair" command in a thread of its own, as a person runs it.
struct PairCommandRun {
  std::istringstream in;
  std::ostringstream out, err;
  Console io{in, out, err};
  int code = -1;
  // Declared last so that the streams, io and code are initialized before the thread begins to use
  // them.
  std::thread thread;

  explicit PairCommandRun(std::vector<std::string> args)
      : thread([this, args] { code = pairCommand(args, io); }) {}
  ~PairCommandRun() {
    // A failed ASSERT leaves the test before wait() is called, and destroying a thread that is
    // still joinable would terminate the whole program.
    if (thread.joinable()) thread.join();
  }
  int wait() {
    // Joining first makes the exit code and the streams readable without a race. Call it once
    // only: a second join throws.
    thread.join();
    return code;
  }
};

TEST_F(AgentPairing, PairCommandWaitsForTheConfirmation) {
  ServerFixture server(options(true));
  const std::string apiToken = server.account("acme").second;
  // An earlier pairing with RequireE2E set, so that the checks at the end can tell a replaced
  // configuration from a merged one.
  Config previous;
  previous.Server = "https://elsewhere.example";
  previous.Token = "old";
  previous.RequireE2E = true;
  ASSERT_FALSE(saveConfig(previous));

  PairCommandRun run({"-server", base(server) + "/", "-name", "Lab <PC>", "-no-browser"});
  std::string code;
  // Polls in real time for at most 500 * 10 ms = 5 seconds; no manual clock is installed in this
  // test, so the command's own waits pass by themselves.
  for (int i = 0; i < 500 && (code = onlyCode(server.storePath())).empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(code.empty());
  EXPECT_EQ(decide(server, apiToken, code, "confirm"), 200);
  ASSERT_EQ(run.wait(), 0) << run.err.str();

  std::string out = run.out.str();
  EXPECT_NE(out.find("Код подтверждения / Confirmation code:  " + code), std::string::npos) << out;
  EXPECT_NE(out.find("Откройте / Open: http://127.0.0.1:0/pair?code=" + code), std::string::npos) << out;
  // The name appears with its angle brackets unescaped, as the console text is not HTML.
  EXPECT_NE(out.find("Готово: компьютер «Lab <PC>» привязан. Config: " + configPath()), std::string::npos) << out;
  // Pairing by hand starts the configuration afresh.
  auto saved = loadConfig();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->Server, base(server));
  EXPECT_FALSE(saved->Token.empty());
  EXPECT_FALSE(saved->RequireE2E);
  EXPECT_FALSE(readMachine().machine.empty());
}

TEST_F(AgentPairing, PairCommandEndsWhenTheCodeExpires) {
  ServerFixture server(options(true));
  PairCommandRun run({"-server", base(server), "-no-browser"});
  // The code must exist before the time is moved; otherwise it would be issued at the later time
  // and still be valid.
  for (int i = 0; i < 500 && onlyCode(server.storePath()).empty(); ++i) std::this_thread::sleep_for(10ms);
  now_ += 10 * 60;
  EXPECT_EQ(run.wait(), 1);
  EXPECT_EQ(run.err.str(), "error: время подтверждения истекло, запустите pair ещё раз\n");
  // A pairing that ran out leaves no configuration behind, so loading one fails.
  EXPECT_FALSE(loadConfig());
}

}  // namespace
}  // namespace dorv::app
