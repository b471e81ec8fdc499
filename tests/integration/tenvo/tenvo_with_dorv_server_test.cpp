// tenvo against the real server: dorv-server runs as a child process on 127.0.0.1 with one
// account of three computers, paired the way agents pair, and tenvo runs in-process.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "app/account_api/api_client.h"
#include "app/agent/language.h"
#include "app/tenvo/tenvo_main.h"
#include "support/child_process.h"
#include "support/env_var.h"

namespace dorv::app {
namespace {

using dorv::testing::ChildProcess;
using namespace std::chrono_literals;

std::string servingAddress(const std::string& output) {
  size_t line = output.find(" serving ");
  if (line == std::string::npos) return "";
  size_t addr = output.find("addr=", line);
  if (addr == std::string::npos) return "";
  size_t end = output.find_first_of(" \n", addr);
  return output.substr(addr + 5, end - addr - 5);
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

struct Outcome {
  int code = 0;
  std::string out, err;
};

class TenvoWithDorvServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tenvo-server-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(pattern.data()));
    root_ = pattern;
    std::filesystem::create_directories(root_ / "agent");
    testing::setEnvVar("DORV_DIR", (root_ / "agent").string());
    testing::setEnvVar("TENVO_CONFIG_DIR", (root_ / "tenvo").string());
    ASSERT_EQ(admin({"account", "create", "acme"}), "");
    auto started = ChildProcess::start({DORV_SERVER_BIN, "--data", dataDir(), "--insecure-http", "--listen", "127.0.0.1:0"});
    ASSERT_TRUE(started) << started.error().message();
    server_ = std::move(*started).release();
    for (int i = 0; i < 400 && servingAddress(server_->output()).empty(); ++i) std::this_thread::sleep_for(50ms);
    base_ = "http://" + servingAddress(server_->output());
    ASSERT_NE(base_, "http://") << server_->output();
    for (const char* name : {"alpha", "beta", "Beta"}) ids_[name] = pair(name);
    auto token = testing::runProgram({DORV_SERVER_BIN, "--data", dataDir(), "token", "create", "acme"});
    ASSERT_TRUE(token && token->exitCode == 0);
    // The token is the last line the command prints.
    std::string printed = token->output.substr(0, token->output.find_last_not_of("\n") + 1);
    token_ = printed.substr(printed.find_last_of('\n') + 1);
  }
  static void TearDownTestSuite() {
    if (server_) {
      server_->stop();
      delete server_;
    }
    testing::unsetEnvVar("DORV_DIR");
    testing::unsetEnvVar("TENVO_CONFIG_DIR");
    std::filesystem::remove_all(root_);
  }

  void SetUp() override {
    setRussian(false);
    testing::setEnvVar("TENVO_TOKEN", token_);
  }

  static std::string dataDir() { return (root_ / "server").string(); }

  // Empty when the admin command succeeded, else what it said.
  static std::string admin(const std::vector<std::string>& words) {
    std::vector<std::string> argv = {DORV_SERVER_BIN, "--data", dataDir()};
    argv.insert(argv.end(), words.begin(), words.end());
    auto run = testing::runProgram(argv);
    if (!run) return run.error().message();
    return run->exitCode == 0 ? "" : run->output;
  }

  // A computer of the account, paired by code confirmed with the admin command: its id.
  static std::string pair(const std::string& name) {
    ApiClient anonymous{.bases = {base_}};
    nlohmann::json hello{{"name", name}, {"hw", "hw-" + name}, {"os", "windows"}};
    ApiReply started = anonymous.call("POST", "/v1/pair/start", hello.dump());
    auto pairing = nlohmann::json::parse(started.body, nullptr, false);
    if (started.error || !pairing.is_object()) return "";
    if (!admin({"pair", "confirm", pairing.value("code", ""), "acme"}).empty()) return "";
    ApiReply polled = anonymous.call("GET", "/v1/pair/poll?poll=" + pairing.value("poll", ""));
    auto paired = nlohmann::json::parse(polled.body, nullptr, false);
    return paired.is_object() ? paired.value("machine", "") : "";
  }

  // tenvo with the server given; machine ids in its output become <name>.
  Outcome tenvo(std::vector<std::string> words) {
    words.insert(words.begin(), {"--server", base_});
    std::istringstream in;
    std::ostringstream out, err;
    Outcome run{tenvoMain(words, in, out, err), out.str(), err.str()};
    for (const auto& [name, id] : ids_) {
      replaceAll(run.out, id, "<" + name + ">");
      replaceAll(run.err, id, "<" + name + ">");
    }
    return run;
  }

  static std::string idOf(const std::string& name) { return ids_.at(name); }

  static inline std::filesystem::path root_;
  static inline ChildProcess* server_ = nullptr;
  static inline std::string base_, token_;
  static inline std::map<std::string, std::string> ids_;
};

struct Golden {
  std::vector<std::string> words;
  int code;
  std::string out, err;
};

void expectGoldens(const std::vector<Golden>& goldens, const std::function<Outcome(std::vector<std::string>)>& tenvo) {
  for (const Golden& g : goldens) {
    SCOPED_TRACE(::testing::PrintToString(g.words));
    Outcome run = tenvo(g.words);
    EXPECT_EQ(run.code, g.code);
    EXPECT_EQ(run.out, g.out);
    EXPECT_EQ(run.err, g.err);
  }
}

TEST_F(TenvoWithDorvServer, ListsAsTextAndJson) {
  ASSERT_EQ(ids_.size(), 3u);
  const std::string alpha = idOf("alpha");
  const size_t w = std::max<size_t>(alpha.size(), 2) + 2;  // the id column
  auto idCell = [&](const std::string& shown, const std::string& real) {
    return shown + std::string(w - real.size(), ' ');
  };
  const std::string machines = idCell("ID", "ID") + "NAME   ONLINE  DEVICES  OS\n" +
                               idCell("<Beta>", idOf("Beta")) + "Beta   -       0        windows\n" +
                               idCell("<alpha>", alpha) + "alpha  -       0        windows\n" +
                               idCell("<beta>", idOf("beta")) + "beta   -       0        windows\n";
  expectGoldens(
      {
          {{"machines"}, 0, machines, ""},
          {{"devices"}, 0, "MACHINE  BUSID  SHARED  CONNECTED  DEVICE\n", ""},
          {{"devices", "alpha"}, 0, "MACHINE  BUSID  SHARED  CONNECTED  DEVICE\n", ""},
          {{"devices", "--json", "ALPHA"}, 0, "[]\n", ""},
          {{"sessions"}, 0, "ID  STATE  SOURCE  BUSID  TARGET\n", ""},
          {{"sessions", "--json"}, 0, "[]\n", ""},
      },
      [&](std::vector<std::string> words) { return tenvo(std::move(words)); });
  Outcome json = tenvo({"--json", "machines"});
  EXPECT_EQ(json.code, 0);
  EXPECT_NE(json.out.find(R"({
    "id": "<alpha>",
    "name": "alpha",
    "online": false,
    "os": "windows",
    "devices": 0
  })"), std::string::npos) << json.out;
}

TEST_F(TenvoWithDorvServer, ComputersByIdNameOrAmbiguousName) {
  expectGoldens(
      {
          // Found by id or by name, but offline: the server refuses right now.
          {{"share", idOf("alpha"), "1-4"}, 6, "", "error: HTTP 409 offline\n"},
          {{"unshare", "Alpha", "1-4"}, 6, "", "error: HTTP 409 offline\n"},
          {{"--json", "share", "alpha", "1-4"}, 6, "", "{\"code\":6,\"error\":\"HTTP 409 offline\"}\n"},
          {{"connect", "alpha", "1-4", "Beta"}, 2, "",
           "error: the name \"Beta\" belongs to several computers: use the id (tenvo machines)\nHelp: tenvo help\n"},
          {{"connect", "alpha", "1-4", idOf("Beta")}, 6, "", "error: HTTP 409 offline\n"},
          {{"share", "gamma", "1-4"}, 4, "", "error: computer \"gamma\" not found (tenvo machines)\n"},
          {{"devices", "gamma"}, 4, "", "error: computer \"gamma\" not found (tenvo machines)\n"},
      },
      [&](std::vector<std::string> words) { return tenvo(std::move(words)); });
}

TEST_F(TenvoWithDorvServer, ConnectWithoutTargetNeedsThisComputerPaired) {
  expectGoldens({{{"connect", "alpha", "1-4"}, 2, "",
                  "error: connect: which computer gets the device? This one is not connected to an account — give "
                  "“to”\nHelp: tenvo help\n"}},
                [&](std::vector<std::string> words) { return tenvo(std::move(words)); });
}

TEST_F(TenvoWithDorvServer, EveryErrorClassHasItsTextAndCode) {
  expectGoldens({{{"disconnect", "no/such"}, 4, "", "error: HTTP 404 session not found\n"}},
                [&](std::vector<std::string> words) { return tenvo(std::move(words)); });

  testing::setEnvVar("TENVO_TOKEN", "wrong");
  expectGoldens({{{"machines"}, 3, "", "error: HTTP 401 token not accepted\n"}},
                [&](std::vector<std::string> words) { return tenvo(std::move(words)); });

  testing::unsetEnvVar("TENVO_TOKEN");
  expectGoldens({{{"machines"}, 3, "",
                  "error: no token: TENVO_TOKEN or tenvo login --token-stdin (web dashboard → Settings → API)\n"}},
                [&](std::vector<std::string> words) { return tenvo(std::move(words)); });

  testing::setEnvVar("TENVO_TOKEN", token_);
  std::istringstream in;
  std::ostringstream out, err;
  // Port 1 on loopback: nothing listens there.
  int code = tenvoMain({"--server", "http://127.0.0.1:1", "sessions"}, in, out, err);
  EXPECT_EQ(code, 5);
  EXPECT_TRUE(err.str().starts_with("error: server unreachable: dial tcp 127.0.0.1:1: ")) << err.str();
}

TEST_F(TenvoWithDorvServer, TokenSavedFromStdinThenForgotten) {
  testing::unsetEnvVar("TENVO_TOKEN");
  std::ostringstream out, err;
  std::istringstream twoTokens("a b\n");
  EXPECT_EQ(tenvoMain({"--server", base_, "login", "--token-stdin"}, twoTokens, out, err), 2);

  std::istringstream wrong("wrong\n");
  EXPECT_EQ(tenvoMain({"--server", base_, "login", "--token-stdin"}, wrong, out, err), 3);
  EXPECT_FALSE(std::filesystem::exists(root_ / "tenvo" / "token"));

  std::istringstream good(token_ + "\n");
  std::ostringstream saved;
  EXPECT_EQ(tenvoMain({"--server", base_, "login", "--token-stdin"}, good, saved, err), 0);
  EXPECT_EQ(saved.str(), "Token saved.\n");
  EXPECT_EQ(tenvo({"machines"}).code, 0);

  std::istringstream none;
  std::ostringstream forgotten;
  EXPECT_EQ(tenvoMain({"--json", "logout", "--token-only"}, none, forgotten, err), 0);
  EXPECT_EQ(forgotten.str(), "{\n  \"ok\": true\n}\n");
  EXPECT_EQ(tenvo({"machines"}).code, 3);
}

}  // namespace
}  // namespace dorv::app
