/*
 * Runs the agent's command line inside the test process and checks its exit codes and error text.
 * The `Dispatch` cases pass whole argument lists to `run` from the fixture and compare what was
 * printed, and the last test gives `runInForeground` small fake agent loops that fail, throw or
 * finish.
 */
#include "app/agent/commands.h"

#include <csignal>
#include <future>
#include <stdexcept>

#include "app/agent/run_command.h"
#include "data_dir_fixture.h"

namespace dorv::app {
namespace {

using Dispatch = DataDirTest;

// Code 2 goes with a missing command or a bad option, and code 1 with an unknown command or
// unusable arguments. Asking for help prints the same usage text as giving no command, but with
// code 0.
TEST_F(Dispatch, ExitCodesAndMessages) {
  const std::string usage = std::string(kUsage) + "\n";
  struct Case {
    std::vector<std::string> argv;
    int code;
    std::string err;  // exact text, or a prefix when it ends with "*"
  } cases[] = {
      {{"dorv-agent"}, 2, usage},
      {{"dorv-agent", "help"}, 0, usage},
      {{"dorv-agent", "--help"}, 0, usage},
      {{"dorv-agent", "bogus"}, 1, "error: unknown command \"bogus\"\n"},
      {{"dorv-agent", "service"}, 1, "error: service install|uninstall|start|stop\n"},
      {{"dorv-agent", "config", "-bogus"}, 2, "flag provided but not defined: -bogus\nUsage of config:*"},
      {{"dorv-agent", "pair", "-server"}, 2, "flag needs an argument: -server\nUsage of pair:*"},
      // Named tenvo, or started with the word tenvo, the program is the account client.
      {{"C:\\Tools\\TENVO.EXE", "--lang=en", "uninstall"}, 2, "error: remove the program in Settings*"},
      {{"/usr/bin/Tenvo", "--lang=en", "uninstall"}, 2, "error: remove the program in Settings*"},
      {{"dorv-agent", "tenvo", "--lang=en", "uninstall"}, 2, "error: remove the program in Settings*"},
      {{"dorv-agent", "api", "-bogus"}, 2, "flag provided but not defined: -bogus\nUsage of api:*"},
      {{"dorv-agent", "api", "-token", "t"}, 1, "Usage of api:*"},
      {{"dorv-agent", "api", "-token=", "machines"}, 1,
       "error: no token: pass -token or set DORV_API_TOKEN (cabinet → Settings → API)\n"},
      {{"dorv-agent", "api", "-token", "t", "share", "pc"}, 1, "Usage of api:*"},
      {{"dorv-agent", "api", "-token", "t", "frob"}, 1, "Usage of api:*"},
  };
  for (const auto& c : cases) {
    auto r = run(c.argv);
    EXPECT_EQ(r.code, c.code) << c.argv.back();
    if (c.err.ends_with("*")) {
      // Drops the `*` before comparing, so `Usage of api:*` matches output that goes on with the
      // option list.
      EXPECT_TRUE(r.err.starts_with(c.err.substr(0, c.err.size() - 1))) << r.err;
    } else {
      EXPECT_EQ(r.err, c.err);
    }
  }
}

// Each usage failure of "api" names what is wrong after the option list.
TEST_F(Dispatch, ApiUsageFailuresEndWithTheirReason) {
  struct Case {
    std::vector<std::string> argv;
    std::string last;
  } cases[] = {
      {{"dorv-agent", "api", "-token", "t"}, "error: no command\n"},
      {{"dorv-agent", "api", "-token", "t", "share", "pc"}, "error: share: 2 argument(s) needed\n"},
      {{"dorv-agent", "api", "-token", "t", "disconnect"}, "error: disconnect: 1 argument(s) needed\n"},
      {{"dorv-agent", "api", "-token", "t", "frob"}, "error: unknown api command \"frob\"\n"},
  };
  for (const auto& c : cases) {
    auto r = run(c.argv);
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.err.ends_with(c.last)) << r.err;
    // The command summary must be there too: `share pc` gives one of the two arguments it lists,
    // so it fails.
    EXPECT_NE(r.err.find("share|unshare <machine> <busid>"), std::string::npos) << r.err;
  }
}

TEST_F(Dispatch, BadOptionWritesNothing) {
  // `config` would otherwise save, so the bad value has to stop it before `agent.json` is written.
  run({"dorv-agent", "config", "-share-only=maybe"});
  EXPECT_FALSE(fileExists(file("agent.json")));
}

TEST(RunCommand, AnAgentThatFailsOrThrowsEndsWithCodeOne) {
  struct Case {
    const char* name;
    AgentLoop loop;
    int code;
    std::string err;
  } cases[] = {
      {"returns", [](Context) -> Task<Error> { co_return Error::make("REFUSED: no"); }, 1,
       "error: REFUSED: no\n"},
      {"throws",
       [](Context) -> Task<Error> {
         // The `co_return` below is not reached, but it makes the lambda a coroutine, so the
         // exception travels through the task instead of escaping the call itself.
         throw std::runtime_error("disk on fire");
         co_return Error();
       },
       1, "error: unexpected exception: disk on fire\n"},
      {"ends", [](Context) -> Task<Error> { co_return Error(); }, 0, ""},
  };
  for (const auto& c : cases) {
    std::istringstream in;
    std::ostringstream out, err;
    Console io{in, out, err};
    // `launch::async` forces a separate thread; a deferred run would not start until `get`, and
    // `wait_for` could not time it.
    auto running = std::async(std::launch::async, [&] { return runInForeground(c.loop, io); });
    // A run that hangs waits for Ctrl+C: give it one, so the case fails instead of hanging.
    if (running.wait_for(std::chrono::seconds(10)) == std::future_status::timeout)
      std::raise(SIGINT);
    // `get` waits for the run to end, so it comes before `err` is read.
    EXPECT_EQ(running.get(), c.code) << c.name;
    EXPECT_EQ(err.str(), c.err) << c.name;
  }
}

}  // namespace
}  // namespace dorv::app
