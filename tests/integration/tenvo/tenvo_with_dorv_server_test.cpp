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
#include "support/serving_address.h"
#include "support/test_client.h"
#include "support/env_var.h"

namespace dorv::app {
namespace {

using dorv::testing::ChildProcess;
using namespace std::chrono_literals;

using dorv::testing::servingAddress;

// The search resumes after the inserted text, so a replacement that itself contains `from` is not
// replaced again. `from` must not be empty, because an empty string is found at every position.
void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// What one in-process run of tenvo leaves behind: its exit code and everything it wrote to the two
// streams, with machine ids already turned into names.
struct Outcome {
  int code = 0;
  std::string out, err;
};

// One server, one account and its three computers serve the whole suite, so what a test changes on
// the server is still there for the next. ListsAsTextAndJson expects computers offline and no
// sessions, while the file test brings two computers online and opens sessions, so the order of
// the tests matters.
class TenvoWithDorvServer : public ::testing::Test {
 protected:
  // The steps build on each other: the account must exist before a computer can be confirmed for
  // it, and pairing needs `base_`, which is known only once the server is serving.
  static void SetUpTestSuite() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tenvo-server-XXXXXX").string();
    // mkdtemp writes the name it chose over the X's in place, so `pattern` holds the real folder
    // afterwards.
    ASSERT_TRUE(::mkdtemp(pattern.data()));
    root_ = pattern;
    std::filesystem::create_directories(root_ / "agent");
    // Both variables point into the temporary root, so tenvo, which runs in this process, works on
    // fresh folders and not on those of the user running the tests.
    testing::setEnvVar("DORV_DIR", (root_ / "agent").string());
    testing::setEnvVar("TENVO_CONFIG_DIR", (root_ / "tenvo").string());
    ASSERT_EQ(admin({"account", "create", "acme"}), "");
    Served served = serve(dataDir());
    // Static members outlive each test object, so the process is held as a raw pointer that
    // TearDownTestSuite stops and deletes. It is null when the child did not start.
    server_ = served.process.release();
    base_ = served.base;
    ASSERT_FALSE(base_.empty()) << (server_ ? server_->output() : "not started");
    // "beta" and "Beta" differ only in case, which gives the tests an ambiguous name; "alpha" is
    // the one that a name alone can find.
    for (const char* name : {"alpha", "beta", "Beta"}) ids_[name] = pair(name);
    token_ = createToken(dataDir());
    ASSERT_FALSE(token_.empty());
  }
  static void TearDownTestSuite() {
    // The server is stopped before its data folder is removed below. The check covers a setup that
    // ended before a server was started.
    if (server_) {
      server_->stop();
      delete server_;
    }
    testing::unsetEnvVar("DORV_DIR");
    testing::unsetEnvVar("TENVO_CONFIG_DIR");
    std::filesystem::remove_all(root_);
  }

  // Tests overwrite or unset TENVO_TOKEN, and the expected texts are the English ones, so both are
  // put back before each test.
  void SetUp() override {
    setRussian(false);
    testing::setEnvVar("TENVO_TOKEN", token_);
  }

  static std::string dataDir() { return (root_ / "server").string(); }

  // `process` can be set while `base` is empty: the child started but announced no address in
  // time. The caller can then still print its output.
  struct Served {
    std::unique_ptr<ChildProcess> process;
    std::string base;  // empty when it did not start serving
  };
  // dorv-server on a free loopback port, keeping its state in `data`.
  static Served serve(const std::string& data) {
    // Port 0 lets the system choose a free port, so servers can run side by side; the chosen one
    // is read from the child's output below.
    auto started = ChildProcess::start({DORV_SERVER_BIN, "--data", data, "--insecure-http", "--listen", "127.0.0.1:0"});
    if (!started) return {};
    Served served{std::move(*started), ""};
    // Looks at the output up to 400 times, 50 ms apart, so it gives up after about 20 seconds.
    for (int i = 0; i < 400 && servingAddress(served.process->output()).empty(); ++i) {
      std::this_thread::sleep_for(50ms);
    }
    const std::string address = servingAddress(served.process->output());
    if (!address.empty()) served.base = "http://" + address;
    return served;
  }

  // A personal token of the account "acme" in `data`, or empty.
  static std::string createToken(const std::string& data) {
    auto token = testing::runProgram({DORV_SERVER_BIN, "--data", data, "token", "create", "acme"});
    if (!token || token->exitCode != 0) return "";
    // The token is the last line the command prints.
    std::string printed = token->output.substr(0, token->output.find_last_not_of("\n") + 1);
    // With output "note\nabc\n" the trailing newline is already cut, and what follows the last
    // remaining one is "abc". For a single line find_last_of returns npos, and npos + 1 is 0, so
    // the whole line is returned.
    return printed.substr(printed.find_last_of('\n') + 1);
  }

  // Empty when the admin command succeeded, else what it said.
  static std::string admin(const std::vector<std::string>& words, const std::string& data = dataDir()) {
    // A new process is run for each command and meets the server only through the `data` folder,
    // so this works before the server is started as well as while it is running.
    std::vector<std::string> argv = {DORV_SERVER_BIN, "--data", data};
    argv.insert(argv.end(), words.begin(), words.end());
    auto run = testing::runProgram(argv);
    if (!run) return run.error().message();
    return run->exitCode == 0 ? "" : run->output;
  }

  // A computer of the account, paired by code confirmed with the admin command: its id.
  static std::string pair(const std::string& name) {
    // Pairing takes three steps: start returns a code and a poll key, the admin command confirms
    // the code for "acme", and the poll then returns the machine's id and token. No bearer token
    // is involved yet. An empty id means that a step failed.
    ApiClient anonymous{.bases = {base_}};
    nlohmann::json hello{{"name", name}, {"hw", "hw-" + name}, {"os", "windows"}};
    ApiReply started = anonymous.call("POST", "/v1/pair/start", hello.dump());
    auto pairing = nlohmann::json::parse(started.body, nullptr, false);
    if (started.error || !pairing.is_object()) return "";
    // Confirming comes before the poll, so a single poll is enough and no waiting loop is needed.
    if (!admin({"pair", "confirm", pairing.value("code", ""), "acme"}).empty()) return "";
    ApiReply polled = anonymous.call("GET", "/v1/pair/poll?poll=" + pairing.value("poll", ""));
    auto paired = nlohmann::json::parse(polled.body, nullptr, false);
    if (!paired.is_object()) return "";
    // Kept for ScriptedAgent, which logs in to the agent channel as this computer.
    tokens_[name] = paired.value("token", "");
    return paired.value("machine", "");
  }

  // tenvo with the server given; machine ids in its output become <name>.
  Outcome tenvo(std::vector<std::string> words) { return tenvoAt(base_, std::move(words)); }
  Outcome tenvoAt(const std::string& base, std::vector<std::string> words) {
    // The option goes in front of the command, so a test lists only the words it is about.
    words.insert(words.begin(), {"--server", base});
    std::istringstream in;
    std::ostringstream out, err;
    Outcome run{tenvoMain(words, in, out, err), out.str(), err.str()};
    // Ids differ from run to run, so fixed expected texts are possible only after this step. It
    // changes the text but not the column padding, which tenvo computed from the real ids.
    for (const auto& [name, id] : ids_) {
      replaceAll(run.out, id, "<" + name + ">");
      replaceAll(run.err, id, "<" + name + ">");
    }
    return run;
  }

  // `at` throws for a name that was never paired, so a misspelt name in a test ends it instead of
  // passing an empty id on.
  static std::string idOf(const std::string& name) { return ids_.at(name); }

  static inline std::filesystem::path root_;
  static inline ChildProcess* server_ = nullptr;
  static inline std::string base_, token_;
  static inline std::map<std::string, std::string> ids_;
  static inline std::map<std::string, std::string> tokens_;  // machine tokens by name
};

// One command line with the exact exit code and the exact text expected on each stream; an empty
// string means that nothing may be printed there.
struct Golden {
  std::vector<std::string> words;
  int code;
  std::string out, err;
};

// The runner is a parameter, so the same kind of table can be checked against the suite's server
// or against another one. The commands run in the order listed, and a mismatch does not stop the
// later ones; the trace names the command it belongs to.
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
  // The longest cell plus two spaces, and at least the width of the heading "ID". It is measured
  // on alpha's id alone and counts on the other ids being no longer.
  const size_t w = std::max<size_t>(alpha.size(), 2) + 2;  // the id column
  // Pads by the length of the real id, not of the name shown. With ids of 8 characters w is 10, so
  // "<alpha>" is followed by 2 spaces and "ID" by 8.
  auto idCell = [&](const std::string& shown, const std::string& real) {
    return shown + std::string(w - real.size(), ' ');
  };
  // The rows are expected in byte order of the names, where capital letters come first: "Beta",
  // "alpha", "beta".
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
  // Only alpha's entry is searched for, so the rest of the array is left open.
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

// Names are matched without regard to case, so "Alpha" finds alpha, but "Beta" fits two computers
// and is refused even though one has exactly that spelling. The exit codes tell the cases apart: 2
// for an ambiguous name, 4 for an unknown one, 6 for a refusal by the server.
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

// Without --to, the device would go to the computer tenvo runs on. That one was never paired in
// this suite, so the command ends with code 2.
TEST_F(TenvoWithDorvServer, ConnectWithoutTargetNeedsThisComputerPaired) {
  expectGoldens({{{"connect", "alpha", "1-4"}, 2, "",
                  "error: connect: which computer gets the device? This one is not connected to an account — give "
                  "“to”\nHelp: tenvo help\n"}},
                [&](std::vector<std::string> words) { return tenvo(std::move(words)); });
}

TEST_F(TenvoWithDorvServer, EveryErrorClassHasItsTextAndCode) {
  expectGoldens({{{"disconnect", "no/such"}, 4, "", "error: HTTP 404 session not found\n"}},
                [&](std::vector<std::string> words) { return tenvo(std::move(words)); });

  // A token the server refuses and a token that is missing both end with code 3; only the text
  // differs.
  testing::setEnvVar("TENVO_TOKEN", "wrong");
  expectGoldens({{{"machines"}, 3, "", "error: HTTP 401 token not accepted\n"}},
                [&](std::vector<std::string> words) { return tenvo(std::move(words)); });

  testing::unsetEnvVar("TENVO_TOKEN");
  expectGoldens({{{"machines"}, 3, "",
                  "error: no token: TENVO_TOKEN or tenvo login --token-stdin (web dashboard → Settings → API)\n"}},
                [&](std::vector<std::string> words) { return tenvo(std::move(words)); });

  // The valid token is put back first, so that the failed connection and not the missing token
  // decides the outcome.
  testing::setEnvVar("TENVO_TOKEN", token_);
  std::istringstream in;
  std::ostringstream out, err;
  // Port 1 on loopback: nothing listens there.
  int code = tenvoMain({"--server", "http://127.0.0.1:1", "sessions"}, in, out, err);
  EXPECT_EQ(code, 5);
  // Only the beginning is compared; the reason that follows the address is left open.
  EXPECT_TRUE(err.str().starts_with("error: server unreachable: dial tcp 127.0.0.1:1: ")) << err.str();
}

// A server of its own whose state store is cut to nothing under it, as a failing disk may leave
// it: it can no longer check a token and answers 500 with its JSON error.
TEST_F(TenvoWithDorvServer, ServerErrorHasItsTextAndCode) {
  // The data folder is separate from the suite's, so cutting this database leaves the shared
  // server working for the other tests.
  const std::string data = (root_ / "failing-server").string();
  ASSERT_EQ(admin({"account", "create", "acme"}, data), "");
  // This token belongs to the separate server's own "acme". SetUp restores the shared one before
  // the next test.
  testing::setEnvVar("TENVO_TOKEN", createToken(data));
  Served failing = serve(data);
  ASSERT_FALSE(failing.base.empty());
  auto atFailing = [&](std::vector<std::string> words) { return tenvoAt(failing.base, std::move(words)); };
  // A successful call first shows that the server and its token work, so the errors further down
  // come from the cut database.
  expectGoldens({{{"sessions"}, 0, "ID  STATE  SOURCE  BUSID  TARGET\n", ""}}, atFailing);

  std::filesystem::resize_file(data + "/dorv-server.db", 0);
  // The code is 5, not the 3 of a refused token, and the unknown session "s1" also gives 5 here
  // instead of the 4 it gets from a working server.
  expectGoldens(
      {
          {{"sessions"}, 5, "", "error: HTTP 500 internal error\n"},
          {{"--json", "machines"}, 5, "", "{\"code\":5,\"error\":\"HTTP 500 internal error\"}\n"},
          {{"disconnect", "s1"}, 5, "", "error: HTTP 500 internal error\n"},
      },
      atFailing);
  // The suite's teardown knows only `server_`, so this child is stopped here.
  failing.process->stop();
}

TEST_F(TenvoWithDorvServer, TokenSavedFromStdinThenForgotten) {
  testing::unsetEnvVar("TENVO_TOKEN");
  std::ostringstream out, err;
  std::istringstream twoTokens("a b\n");
  // The input must be a single token; two words are a usage error, code 2.
  EXPECT_EQ(tenvoMain({"--server", base_, "login", "--token-stdin"}, twoTokens, out, err), 2);

  std::istringstream wrong("wrong\n");
  // The token is tried before it is kept: a refused one gives code 3 and, as the next check shows,
  // leaves no file behind.
  EXPECT_EQ(tenvoMain({"--server", base_, "login", "--token-stdin"}, wrong, out, err), 3);
  EXPECT_FALSE(std::filesystem::exists(root_ / "tenvo" / "token"));

  std::istringstream good(token_ + "\n");
  std::ostringstream saved;
  EXPECT_EQ(tenvoMain({"--server", base_, "login", "--token-stdin"}, good, saved, err), 0);
  EXPECT_EQ(saved.str(), "Token saved.\n");
  // TENVO_TOKEN is still unset, so this can succeed only with the token just saved.
  EXPECT_EQ(tenvo({"machines"}).code, 0);

  std::istringstream none;
  std::ostringstream forgotten;
  EXPECT_EQ(tenvoMain({"--json", "logout", "--token-only"}, none, forgotten, err), 0);
  EXPECT_EQ(forgotten.str(), "{\n  \"ok\": true\n}\n");
  // Back to code 3, as before the login: logout removed the only token there was.
  EXPECT_EQ(tenvo({"machines"}).code, 3);
}

// A computer's control channel answering as a scripted agent would, on its own thread. A
// blocking read cannot be interrupted, so the thread ends when the server sends a share order
// (`stop` asks for one): the one message a test can cause without ending the channel.
class ScriptedAgent {
 public:
  using Answer = std::function<std::vector<nlohmann::json>(const nlohmann::json& message)>;

  // When the dial fails no thread is started and `up` returns false. Otherwise hello and inventory
  // are sent from the constructor before the thread exists, and after that only the thread uses
  // the socket.
  ScriptedAgent(uint16_t port, const std::string& name, const std::string& token, Answer answer) {
    ws_ = testing::WsClient::dial(port, "/v1/agent", {{"Authorization", "Bearer " + token}});
    if (!ws_) return;
    // The hello names the computer as it was paired.
    const nlohmann::json hello = {{"v", 1}, {"type", "hello"}, {"info", {{"name", name}, {"hw", "hw-" + name}}}};
    ws_->sendText(hello.dump());
    // The device whose share order ends the thread: the server sends orders only for devices
    // the computer has.
    ws_->sendText(R"({"v":1,"type":"inventory","devices":[{"busid":"9-9","description":"stop"}]})");
    // `answer` is moved into the thread and runs there, not on the test's thread, so anything it
    // shares with the test would need its own locking.
    thread_ = std::thread([this, answer = std::move(answer)] {
      while (auto m = ws_->read()) {
        if (m->binary) continue;
        const auto message = nlohmann::json::parse(m->data, nullptr, false);
        // Checked before `answer` is called, so a script never sees a share order. The loop also
        // ends when the channel closes and read returns nothing.
        if (message.value("type", "") == "device.share") break;
        for (const auto& reply : answer(message)) ws_->sendText(reply.dump());
      }
    });
  }
  // This blocks until the thread has had its share order or the channel has closed, so one of the
  // two must be brought about before the object goes out of scope.
  ~ScriptedAgent() {
    if (thread_.joinable()) thread_.join();
  }
  bool up() const { return ws_ != nullptr; }

 private:
  std::unique_ptr<testing::WsClient> ws_;
  std::thread thread_;
};

// A report must carry the session and generation of the order it answers, so both are copied from
// `m`. The error field is left out when there is none.
nlohmann::json stateReport(const nlohmann::json& m, const std::string& state, const std::string& error = "") {
  nlohmann::json r = {{"v", 1}, {"type", "session.state"}, {"session", m.value("session", "")},
                      {"gen", m.value("gen", int64_t(0))}, {"state", state}};
  if (!error.empty()) r["error"] = error;
  return r;
}

// The importer's answers to the web client's requests, by operation and path.
nlohmann::json filesAnswer(const nlohmann::json& req) {
  nlohmann::json resp = {{"v", 1}, {"type", "files.resp"}, {"session", req.value("session", "")},
                         {"stream", req.value("stream", "")}};
  auto body = nlohmann::json::parse(req.value("body", ""), nullptr, false);
  const std::string op = body.value("op", ""), path = body.value("path", "");
  // The key is the operation, a space and the path, so a request without a path keeps the trailing
  // space: listing the top level is "list ", listing folder E is "list E".
  const std::map<std::string, std::string> answers = {
      {"list ", R"({"entries":[{"name":"E","dir":true}],"more":false})"},
      {"list E", R"({"entries":[{"name":"docs","dir":true,"mtime":1700000000},{"name":"a.txt","size":12,"mtime":1700000060}],"more":false})"},
      {"get E/a.txt", R"({"id":"JOB1"})"},
      {"get E/bad.txt", R"({"id":"JOB2"})"},
      {"status ", R"({"jobs":[{"id":"JOB1","path":"E/a.txt","dest":"D:\\files\\a.txt","total":12,"done":12,"files":1,"ok":1,"state":"done","secs":0.5},)"
                  R"({"id":"JOB2","path":"E/bad.txt","dest":"D:\\files\\bad.txt","total":10,"done":4,"files":1,"ok":0,"state":"failed","err":"FILE_CHANGED: E/bad.txt","secs":0.5}],"dir":"D:\\files","path":"internet"})"},
  };
  auto it = answers.find(op + " " + path);
  if (it == answers.end()) {
    // This is the error that tenvo shows as "HTTP 409 NOT_FOUND" for E/none further down.
    resp["error"] = "NOT_FOUND";
  } else {
    resp["body"] = it->second;
  }
  return resp;
}

// The file commands against the server, with alpha sharing a drive (1-3) and beta taking the
// files, both answering as their agents would.
TEST_F(TenvoWithDorvServer, FilesListCopyAndJobsThroughAFileSession) {
  const auto port = static_cast<uint16_t>(std::stoi(base_.substr(base_.find_last_of(':') + 1)));
  // Only 1-3 counts as shared; an export of another device, such as 1-9 below, is reported as
  // failed.
  ScriptedAgent alpha(port, "alpha", tokens_.at("alpha"), [](const nlohmann::json& m) -> std::vector<nlohmann::json> {
    if (m.value("type", "") != "files.export") return {};
    if (m.value("busid", "") != "1-3") return {stateReport(m, "failed", "DEVICE_NOT_SHARED")};
    return {stateReport(m, "exporter_ready")};
  });
  ScriptedAgent beta(port, "beta", tokens_.at("beta"), [](const nlohmann::json& m) -> std::vector<nlohmann::json> {
    if (m.value("type", "") == "files.attach") return {stateReport(m, "connected")};
    if (m.value("type", "") == "files.req") return {filesAnswer(m)};
    return {};
  });
  ASSERT_TRUE(alpha.up() && beta.up());
  // Declared after both agents and therefore destroyed before them: its share orders end their
  // threads, and only then do their destructors join. This also holds when the test returns early.
  struct Stop {
    std::function<void()> stop;
    ~Stop() { stop(); }
  } stop{[this] {
    for (const char* name : {"alpha", "beta"}) tenvo({"share", idOf(name), "9-9"});
  }};
  // Until the server has seen both channels, "offline".
  for (int i = 0; i < 100 && tenvo({"files", "list", "alpha", "1-3", "--to", idOf("beta")}).code != 0; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  const std::string to = idOf("beta");
  // The order matters: the copy without --wait leaves its session open for the commands after it.
  // Times are printed in UTC to the minute, so mtime 1700000000 (22:13:20) appears as 22:13 and
  // the file 60 seconds later as 22:14.
  expectGoldens(
      {
          {{"files", "list", "alpha", "1-3", "--to", to}, 0,
           "NAME  SIZE  MODIFIED (UTC)\n"
           "E/    -     -\n",
           ""},
          {{"files", "list", "alpha", "1-3", "E", "--to", to}, 0,
           "NAME   SIZE  MODIFIED (UTC)\n"
           "docs/  -     2023-11-14 22:13\n"
           "a.txt  12    2023-11-14 22:14\n",
           ""},
          {{"--json", "files", "list", "alpha", "1-3", "--to", to}, 0,
           "{\n  \"entries\": [\n    {\n      \"dir\": true,\n      \"name\": \"E\"\n    }\n  ],\n  \"more\": false\n}\n", ""},
          {{"files", "list", "alpha", "1-3", "E/none", "--to", to}, 6, "", "error: HTTP 409 NOT_FOUND\n"},
          {{"files", "list", "alpha", "1-9", "--to", to}, 6, "", "error: HTTP 409 DEVICE_NOT_SHARED\n"},
          {{"files", "copy", "alpha", "1-3", "E/a.txt", "--to", to}, 0, "Copy started. Job: JOB1\n", ""},
          {{"files", "copy", "alpha", "1-3", "E/a.txt", "--to", to, "--wait"}, 0,
           "Copied 1 file (12 B) to D:\\files\\a.txt\n", ""},
          {{"files", "copy", "alpha", "1-3", "E/bad.txt", "--to", to, "--wait"}, 1, "",
           "error: copy failed: FILE_CHANGED: E/bad.txt\n"},
          {{"--json", "files", "copy", "alpha", "1-3", "E/bad.txt", "--to", to, "--wait"}, 1,
           "{\n  \"dest\": \"D:\\\\files\\\\bad.txt\",\n  \"done\": 4,\n  \"err\": \"FILE_CHANGED: E/bad.txt\",\n"
           "  \"files\": 1,\n  \"id\": \"JOB2\",\n  \"ok\": 0,\n  \"path\": \"E/bad.txt\",\n  \"secs\": 0.5,\n"
           "  \"state\": \"failed\",\n  \"total\": 10\n}\n",
           "{\"code\":1,\"error\":\"copy failed: FILE_CHANGED: E/bad.txt\"}\n"},
          {{"files", "jobs", to}, 0,
           "ID    STATE   FILES  COPIED     PATH       ERROR\n"
           "JOB1  done    1/1    12 B/12 B  E/a.txt    -\n"
           "JOB2  failed  0/1    4 B/10 B   E/bad.txt  FILE_CHANGED: E/bad.txt\n",
           ""},
          {{"files", "jobs", "alpha"}, 0, "ID  STATE  FILES  COPIED  PATH  ERROR\n", ""},
      },
      [&](std::vector<std::string> words) { return tenvo(std::move(words)); });
  // A listing ends the session it opened; the copy left running keeps one, which the later
  // commands used. The refused one is shown failed.
  Outcome sessions = tenvo({"sessions"});
  // The first and the last match are at the same place only when the word does not occur more than
  // once.
  EXPECT_EQ(sessions.out.find("connected"), sessions.out.rfind("connected")) << sessions.out;
  EXPECT_NE(sessions.out.find("failed"), std::string::npos) << sessions.out;

  // A copy that had to open its session ends it with its last job: nothing stays connected.
  const std::string open = sessions.out.substr(0, sessions.out.find("  connected"));
  // The id is the first column, so in "...\ns7  connected" it is the text between the last newline
  // and the state: "s7".
  const std::string session = open.substr(open.find_last_of('\n') + 1);
  // With the open session gone, the next copy has to open one of its own, which is the case
  // checked here.
  ASSERT_EQ(tenvo({"disconnect", session}).code, 0) << session;
  Outcome copied = tenvo({"files", "copy", "alpha", "1-3", "E/a.txt", "--to", to, "--wait"});
  EXPECT_EQ(copied.code, 0) << copied.err;
  Outcome after = tenvo({"sessions"});
  EXPECT_EQ(after.out.find("connected"), std::string::npos) << after.out;
}

}  // namespace
}  // namespace dorv::app
