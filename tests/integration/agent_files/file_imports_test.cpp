// "files.attach" and "files.req" end to end through the agent's control channel: the import
// reaches the exporter over the LAN seam, answers the web client's requests and runs a copy
// into the download folder.

#include "agent/files/file_imports.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <array>

#include <boost/asio/this_coro.hpp>

#include "agent/control/agent.h"
#include "agent/relays/relays.h"
#include "base/clock.h"
#include "net/bound_stream.h"
#include "proto/codec.h"
#include "support/background_run.h"
#include "support/manual_time.h"
#include "support/run_task.h"
#include "support/ws_test_server.h"
#include "unit/agent_files/volume_fixture.h"

namespace dorv::agent::files {
namespace {

using dorv::testing::eventually;
using dorv::testing::runTask;
using dorv::testing::WsTestServer;
using nlohmann::json;

// The exporter's end of a connection, telling the test whenever an answer has gone out.
class Answering final : public net::Stream {
 public:
  Answering(std::unique_ptr<net::Stream> inner, std::function<void()> answered)
      : inner_(std::move(inner)), answered_(std::move(answered)) {}
  Task<Result<size_t>> readSome(std::span<uint8_t> buf) override { co_return co_await inner_->readSome(buf); }
  Task<Error> write(ByteView data) override {
    Error err = co_await inner_->write(data);
    answered_();
    co_return err;
  }
  void close() override { inner_->close(); }
  std::string localAddress() const override { return inner_->localAddress(); }
  std::string remoteAddress() const override { return inner_->remoteAddress(); }

 private:
  std::unique_ptr<net::Stream> inner_;
  std::function<void()> answered_;
};

class FileImportsTest : public VolumeFixture {
 protected:
  void start(asio::any_io_executor ex, WsTestServer& server) {
    exporter.emplace(VolumeFixture::server());
    agent = Agent::New(ex, {.Server = server.baseUrl(), .Token = "t"});
    auto relays = std::make_shared<Relays>(*agent);
    serving = std::make_unique<TaskGroup>(ex, "test file servers");
    LanDialer lan = [this](Context ctx, std::string, proto::Lan offer) -> Task<LanDialed> {
      const int n = ++lanDials;
      while (hold || n == heldDial) co_await dorv::testing::realPause(std::chrono::milliseconds(5));
      if (offer.Key != "good") co_return LanDialed{nullptr, 0, 0, "LAN_REFUSED"};
      // Slow enough that the block workers' dials overlap.
      dialsAtOnce = std::max(dialsAtOnce, ++dialling);
      co_await dorv::testing::realPause(std::chrono::milliseconds(30));
      --dialling;
      auto executor = co_await asio::this_coro::executor;
      auto ends = net::memoryPipe(executor);
      std::unique_ptr<net::Stream> serverEnd = std::make_unique<Answering>(std::move(ends.second), [this] { onAnswer(); });
      serving->spawn("file server", exporter->serve(std::move(serverEnd)));
      co_return LanDialed{net::closedWith(ctx, executor, std::move(ends.first)), 0, 0, ""};
    };
    imports = std::make_shared<FileImports>(*agent, *relays, lan, std::make_shared<plat::sim::SimFileSecurity>(plat::sim::World()),
                                            (base_ / "downloads").string());
    agent->add(relays);
    agent->add(imports);
    run.start(ex, [a = agent](Context ctx) { return a->Run(ctx); });
  }

  // The messages of a type for a session, in order.
  static std::vector<proto::Msg> sent(const WsTestServer& server, const std::string& type, const std::string& key) {
    std::vector<proto::Msg> out;
    for (const auto& t : server.texts) {
      auto m = proto::decode(t);
      // State reports are found by their session and answers by their stream. Ids such as "s" and
      // "q1" do not overlap, so one key can be compared with both fields.
      if (m && m->Type == type && (m->Session == key || m->Stream == key)) out.push_back(*m);
    }
    return out;
  }

  // The session's "bytes" reports added up: [sent, received].
  static std::array<int64_t, 2> lanBytes(const WsTestServer& server, const std::string& session) {
    // Each report counts as an addition, not as a running total: [10, 200] followed by [5, 300]
    // gives {15, 500}.
    std::array<int64_t, 2> sum{0, 0};
    for (const auto& m : sent(server, "session.state", session)) {
      if (m.State != "bytes" || m.Bytes.size() != 2) continue;
      sum[0] += m.Bytes[0];
      sum[1] += m.Bytes[1];
    }
    return sum;
  }

  // Sends a web-client request and waits for its answer.
  Task<proto::Msg> ask(WsTestServer& server, int64_t gen, const json& body) {
    const std::string stream = "q" + std::to_string(++asked);
    // Only what arrives from now on is looked at: many jobs make many long answers.
    size_t seen = server.texts.size();
    server.sendText(json{{"type", "files.req"}, {"session", "s"}, {"gen", gen}, {"stream", stream},
                         {"body", body.dump()}}.dump());
    proto::Msg answer;
    std::function<bool()> answered = [&server, &seen, &answer, stream] {
      for (; seen < server.texts.size(); ++seen) {
        auto m = proto::decode(server.texts[seen]);
        if (m && m->Type == "files.resp" && m->Stream == stream) {
          answer = *m;
          return true;
        }
      }
      return false;
    };
    bool got = co_await eventually(answered);
    EXPECT_TRUE(got) << body.dump();
    co_return answer;
  }

  // Attaches session "s" with generation 3 and waits for its report.
  Task<bool> attach(WsTestServer& server) {
    // The agent's first message shows that the control channel is up. The attach must wait for it,
    // as the server has nobody to send to before.
    std::function<bool()> helloSeen = [&server] { return !server.texts.empty(); };
    const bool up = co_await eventually(helloSeen);
    if (!up) co_return false;
    server.sendText(json{{"type", "files.attach"}, {"session", "s"}, {"gen", 3}, {"lan", {{"key", "good"}}}}.dump());
    std::function<bool()> connected = [&server] {
      for (const auto& m : sent(server, "session.state", "s")) {
        if (m.State == "connected") return true;
      }
      return false;
    };
    co_return co_await eventually(connected);
  }

  // The status answer's jobs once no job runs.
  Task<json> settledJobs(WsTestServer& server) {
    const json status = {{"op", "status"}};
    // The 20 ms pauses alone allow about 20 seconds. Past that the result is a null value, whose
    // size is 0, so the callers' size checks fail. An empty job list counts as settled.
    for (int i = 0; i < 1000; ++i) {
      auto answer = co_await ask(server, 3, status);
      json jobs = json::parse(answer.Body)["jobs"];
      bool running = false;
      for (const auto& j : jobs) running = running || j["state"] == "run";
      if (!running) co_return jobs;
      co_await dorv::testing::realPause(std::chrono::milliseconds(20));
    }
    co_return json();
  }

  std::optional<FileServer> exporter;  // made once the volumes exist
  std::shared_ptr<Agent> agent;
  std::shared_ptr<FileImports> imports;
  std::unique_ptr<TaskGroup> serving;
  int lanDials = 0;
  bool hold = false;  // LAN dials wait while set
  int heldDial = 0;   // and this one, by its number, until it is cleared
  std::function<void()> onAnswer = [] {};  // after the exporter wrote an answer
  int dialling = 0;
  int dialsAtOnce = 0;
  int asked = 0;
  dorv::testing::BackgroundRun run;
};

TEST_F(FileImportsTest, AttachListCopyAndDrop) {
  writeFile(vol("E") / "docs/b.txt", "second file");
  runTask([&](auto ex) -> Task<void> {
    WsTestServer server(ex);
    start(ex, server);
    std::function<bool()> helloSeen = [&] { return !server.texts.empty(); };
    CO_ASSERT_TRUE(co_await eventually(helloSeen));

    server.sendText(json{{"type", "files.attach"}, {"session", "s"}, {"gen", 3}, {"lan", {{"key", "good"}}}}.dump());
    // Two reports are expected, in this order: the path that was chosen, then the connection.
    std::function<bool()> connected = [&] { return sent(server, "session.state", "s").size() >= 2; };
    CO_ASSERT_TRUE(co_await eventually(connected));
    auto states = sent(server, "session.state", "s");
    EXPECT_EQ(states[0].State, "path");
    EXPECT_EQ(states[0].Path, "lan");
    EXPECT_EQ(states[1].State, "connected");
    EXPECT_EQ(states[1].Gen, 3);

    const json listDocs = {{"op", "list"}, {"path", "E/docs"}};
    auto listed = co_await ask(server, 3, listDocs);
    EXPECT_EQ(listed.Error, "");
    auto entries = json::parse(listed.Body)["entries"];
    EXPECT_EQ(entries.size(), 3u) << listed.Body;  // a.txt, b.txt, sub

    struct Refusal {
      int64_t gen;
      json body;
      std::string error;
    };
    // Each row is a complete request that must be refused with an empty body. The first is a valid
    // list under generation 4 while the import has 3, so the session id alone does not give
    // access.
    const std::vector<Refusal> refusals = {
        {4, {{"op", "list"}}, "FILES_NO_SESSION"},
        {3, {{"op", "frob"}}, "BAD_OP"},
        {3, {{"op", "get"}, {"path", "E/../x"}}, "BAD_PATH"},
        {3, {{"op", "get"}, {"path", "/"}}, "BAD_PATH"},
        {3, {{"op", "list"}, {"path", "E/link"}}, "BAD_PATH"},
        {3, {{"op", "list"}, {"path", "Z"}}, "NO_SUCH_VOLUME"},
    };
    for (const auto& r : refusals) {
      auto got = co_await ask(server, r.gen, r.body);
      EXPECT_EQ(got.Error, r.error) << r.body.dump();
      EXPECT_EQ(got.Body, "") << r.body.dump();
    }

    // The keys are capitalised here and lower case in the other requests. Both spellings must be
    // accepted.
    const json get = {{"Op", "get"}, {"Path", "E/docs/b.txt"}};
    auto started = co_await ask(server, 3, get);
    CO_ASSERT_EQ(started.Error, "");
    const std::string id = json::parse(started.Body)["id"];
    EXPECT_EQ(id.size(), 26u);
    const json statusBody = {{"op", "status"}};
    json job = json::object();
    // job starts as an empty object, so the default "run" lets the first pass begin. The loop ends
    // on every other state, failures included, and the checks after it tell them apart.
    for (int i = 0; i < 500 && job.value("state", "run") == "run"; ++i) {
      auto status = co_await ask(server, 3, statusBody);
      auto all = json::parse(status.Body);
      EXPECT_EQ(all["dir"], (base_ / "downloads").string());
      EXPECT_EQ(all["path"], "lan");
      job = all["jobs"][0];
    }
    EXPECT_EQ(job["state"], "done") << job.dump();
    EXPECT_EQ(job["id"], id);
    // "second file" is 11 bytes long.
    EXPECT_EQ(job["done"], 11);
    EXPECT_EQ(job["ok"], 1);
    EXPECT_EQ(readFile(base_ / "downloads/b.txt"), "second file");

    // A file of several blocks: its workers dial at once, two at a time over the LAN.
    const std::string big(3 * kBlockSize + 5, 'x');
    // Three full blocks and a tail of 5 bytes make four blocks, more than two workers can fetch in
    // one round, and the last one is short.
    writeFile(vol("E") / "big.bin", big);
    const json getBig = {{"op", "get"}, {"path", "E/big.bin"}};
    auto bigStarted = co_await ask(server, 3, getBig);
    CO_ASSERT_EQ(bigStarted.Error, "");
    // The contents are compared as soon as the name exists, so this also relies on the file
    // getting its final name only when it is complete.
    std::function<bool()> copied = [&] { return fs::exists(base_ / "downloads/big.bin"); };
    CO_ASSERT_TRUE(co_await eventually(copied));
    // A plain comparison keeps a mismatch from printing the whole file twice.
    EXPECT_TRUE(readFile(base_ / "downloads/big.bin") == big);
    // The peak covers the whole test. Exactly 2 shows both that the workers overlap and that no
    // third dial joined them.
    EXPECT_EQ(dialsAtOnce, 2);

    // Everything went over the LAN and is reported as such, the last of it when the import ends.
    EXPECT_EQ(imports->dropFiles("s"), std::optional<int64_t>(3));
    // The first drop returned the import's generation, 3. A second one finds nothing and says so
    // with an empty optional.
    EXPECT_EQ(imports->dropFiles("s"), std::nullopt);
    const int64_t contents = 11 + static_cast<int64_t>(big.size());
    // The last bytes are reported only after the drop, so the sum of the received side has to be
    // waited for.
    std::function<bool()> reported = [&] { return lanBytes(server, "s")[1] >= contents; };
    EXPECT_TRUE(co_await eventually(reported));
    const auto [out, in] = lanBytes(server, "s");
    EXPECT_GT(out, 0);
    EXPECT_LT(out, 16 << 10);  // requests only
    EXPECT_LT(in, contents + (16 << 10));  // the contents with their answer lines
    for (const auto& m : sent(server, "session.state", "s")) {
      if (m.State == "bytes") {
        EXPECT_EQ(m.Gen, 3);
      }
    }
    // The generation is the right one this time, yet a dropped import gives the same error as a
    // wrong generation.
    auto gone = co_await ask(server, 3, statusBody);
    EXPECT_EQ(gone.Error, "FILES_NO_SESSION");

    // Nothing reachable: the attach fails and leaves no import behind.
    server.refuseStatus = 503;
    // The key "bad" makes the dialer answer LAN_REFUSED, so the LAN gives no way to the exporter.
    // The control channel opened earlier still carries this message and the report of the failure.
    server.sendText(json{{"type", "files.attach"}, {"session", "t"}, {"gen", 1}, {"lan", {{"key", "bad"}}}}.dump());
    std::function<bool()> failed = [&] {
      for (const auto& m : sent(server, "session.state", "t")) {
        if (m.State == "failed") return true;
      }
      return false;
    };
    CO_ASSERT_TRUE(co_await eventually(failed));
    // Only the start of the text is fixed; what follows the colon depends on why the ways failed.
    EXPECT_TRUE(sent(server, "session.state", "t").back().Error.starts_with("FILES_UNREACHABLE: "));
    EXPECT_FALSE(imports->busy());

    // Stopping the agent gives up its ends of the pipes, which lets the file servers finish.
    // Joining them first could wait for requests from an importer that is still connected.
    co_await run.stop();
    co_await serving->join();
  });
}

// A session detached while its connection is being tested is not reported as connected, even
// when the test's answer is already on its way; nor as failed: the detach that dropped it
// reports its end.
TEST_F(FileImportsTest, AnImportDroppedDuringItsTestIsNotConnected) {
  runTask([&](auto ex) -> Task<void> {
    WsTestServer server(ex);
    start(ex, server);
    std::function<bool()> helloSeen = [&server] { return !server.texts.empty(); };
    CO_ASSERT_TRUE(co_await eventually(helloSeen));
    // Dropped once the test list was answered, before the answer was read.
    std::optional<int64_t> dropped;
    onAnswer = [&] {
      if (!dropped) dropped = imports->dropFiles("s");
    };
    server.sendText(json{{"type", "files.attach"}, {"session", "s"}, {"gen", 3}, {"lan", {{"key", "good"}}}}.dump());
    std::function<bool()> answered = [&] { return dropped.has_value(); };
    CO_ASSERT_TRUE(co_await eventually(answered));
    // The exporter's end is done once the attach has closed its connection and decided.
    co_await serving->join();
    std::function<bool()> reported = [&server] {
      for (const auto& m : sent(server, "session.state", "s")) {
        if (m.State != "path") return true;
      }
      return false;
    };
    EXPECT_FALSE(co_await eventually(reported, std::chrono::milliseconds(500)))
        << sent(server, "session.state", "s").back().State;
    EXPECT_EQ(dropped, std::optional<int64_t>(3));
    EXPECT_FALSE(imports->busy());
    co_await run.stop();
    co_await serving->join();
  });
}

// The import's LAN dials take one of two slots; a request whose dial waits for a slot ends
// with its import, without waiting for the dials that hold them.
TEST_F(FileImportsTest, ADialWaitingForALanSlotEndsWhenTheImportIsDropped) {
  runTask([&](auto ex) -> Task<void> {
    WsTestServer server(ex);
    start(ex, server);
    CO_ASSERT_TRUE(co_await attach(server));
    hold = true;
    const int before = lanDials;
    const json list = {{"op", "list"}, {"path", "E"}};
    for (const std::string stream : {"w1", "w2", "w3"}) {
      server.sendText(json{{"type", "files.req"}, {"session", "s"}, {"gen", 3}, {"stream", stream},
                           {"body", list.dump()}}.dump());
    }
    std::function<bool()> slotsTaken = [&] { return lanDials == before + 2; };
    CO_ASSERT_TRUE(co_await eventually(slotsTaken));
    co_await dorv::testing::realPause(std::chrono::milliseconds(100));  // the third waits for a slot
    EXPECT_EQ(lanDials, before + 2);

    EXPECT_EQ(imports->dropFiles("s"), std::optional<int64_t>(3));
    std::function<bool()> thirdAnswered = [&] { return !sent(server, "files.resp", "w3").empty(); };
    EXPECT_TRUE(co_await eventually(thirdAnswered, std::chrono::seconds(2)));
    auto third = sent(server, "files.resp", "w3");
    if (!third.empty()) {
      EXPECT_NE(third[0].Error, "");
      EXPECT_NE(third[0].Error, "FILES_NO_SESSION") << "the request reached its dial before the drop";
    }

    hold = false;
    std::function<bool()> allAnswered = [&] {
      return !sent(server, "files.resp", "w1").empty() && !sent(server, "files.resp", "w2").empty() &&
             !sent(server, "files.resp", "w3").empty();
    };
    CO_ASSERT_TRUE(co_await eventually(allAnswered));
    co_await run.stop();
    co_await serving->join();
  });
}

TEST_F(FileImportsTest, TwoJobsRunAtOnceAndTheFiftyNewestAreKept) {
  runTask([&](auto ex) -> Task<void> {
    WsTestServer server(ex);
    start(ex, server);
    CO_ASSERT_TRUE(co_await attach(server));

    hold = true;
    const json get = {{"op", "get"}, {"path", "E/docs/a.txt"}};
    std::vector<std::string> ids;
    for (int i = 0; i < 2; ++i) {
      auto started = co_await ask(server, 3, get);
      CO_ASSERT_EQ(started.Error, "");
      ids.push_back(json::parse(started.Body)["id"]);
    }
    auto third = co_await ask(server, 3, get);
    EXPECT_EQ(third.Error, "FILES_BUSY");
    hold = false;
    json jobs = co_await settledJobs(server);
    EXPECT_EQ(jobs.size(), 2u);

    while (ids.size() < 51) {
      auto started = co_await ask(server, 3, get);
      CO_ASSERT_EQ(started.Error, "");
      ids.push_back(json::parse(started.Body)["id"]);
      const fs::path arrived = base_ / "downloads" / ("a (" + std::to_string(ids.size()) + ").txt");
      std::function<bool()> landed = [arrived] { return fs::exists(arrived); };
      CO_ASSERT_TRUE(co_await eventually(landed));
    }
    jobs = co_await settledJobs(server);
    CO_ASSERT_EQ(jobs.size(), kKeptJobs);
    EXPECT_EQ(jobs.front()["id"], ids[1]);
    EXPECT_EQ(jobs.back()["id"], ids[50]);
    EXPECT_EQ(jobs.back()["state"], "done");
    EXPECT_EQ(jobs.back()["dest"], (base_ / "downloads/a (51).txt").string());

    // A job that runs while fifty newer ones end stays listed.
    heldDial = lanDials + 1;
    auto slow = co_await ask(server, 3, get);
    CO_ASSERT_EQ(slow.Error, "");
    const std::string slowId = json::parse(slow.Body)["id"];
    const json statusBody = {{"op", "status"}};
    for (size_t i = 0; i < kKeptJobs; ++i) {
      auto started = co_await ask(server, 3, get);
      CO_ASSERT_EQ(started.Error, "");
      const std::string id = json::parse(started.Body)["id"];
      const fs::path arrived = base_ / "downloads" / ("a (" + std::to_string(ids.size() + 1 + i) + ").txt");
      std::function<bool()> landed = [arrived] { return fs::exists(arrived); };
      CO_ASSERT_TRUE(co_await eventually(landed));
      // Ended too, so that the next one may start beside the held one.
      bool ended = false;
      for (int tries = 0; tries < 100 && !ended; ++tries) {
        co_await dorv::testing::realPause(std::chrono::milliseconds(10));
        auto status = co_await ask(server, 3, statusBody);
        const json all = json::parse(status.Body);
        for (const auto& j : all["jobs"]) ended = ended || (j["id"] == id && j["state"] != "run");
      }
      CO_ASSERT_TRUE(ended);
    }
    auto status = co_await ask(server, 3, statusBody);
    jobs = json::parse(status.Body)["jobs"];
    CO_ASSERT_EQ(jobs.size(), kKeptJobs);
    EXPECT_EQ(jobs.front()["id"], slowId);
    EXPECT_EQ(jobs.front()["state"], "run");
    heldDial = 0;
    jobs = co_await settledJobs(server);
    CO_ASSERT_EQ(jobs.size(), kKeptJobs);
    EXPECT_EQ(jobs.front()["id"], slowId);
    EXPECT_EQ(jobs.front()["state"], "done");

    // A computer handing over to a new version takes no new file import.
    imports->setRestarting(true);
    server.sendText(json{{"type", "files.attach"}, {"session", "u"}, {"gen", 1}}.dump());
    std::function<bool()> refused = [&] { return !sent(server, "session.state", "u").empty(); };
    CO_ASSERT_TRUE(co_await eventually(refused));
    EXPECT_EQ(sent(server, "session.state", "u").front().Error,
              "UPDATING: this computer's Linkvane is installing an update, try again in a minute");

    co_await run.stop();
    co_await serving->join();
  });
}

}  // namespace
}  // namespace dorv::agent::files
