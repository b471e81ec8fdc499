#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <regex>
#include <set>
#include <thread>

#include "base/timing.h"
#include "integration/server/server_fixture.h"

namespace dorv::server::testing {
namespace {

using dorv::testing::bearer;
using dorv::testing::httpCall;

TEST(ServerContract, HealthAndRelayPingAnswer200) {
  ServerFixture server;
  EXPECT_EQ(httpCall(server.port(), "GET", "/healthz").status, 200);
  EXPECT_EQ(httpCall(server.port(), "GET", "/v1/relay/ping").status, 200);
}

TEST(ServerContract, AnonymousRegistrationAndItsSwitch) {
  ServerFixture open;
  std::string reg = R"({"hw":"h1","name":"PC1","os":"windows/amd64"})";
  auto r = httpCall(open.port(), "POST", "/v1/anon/register", reg);
  EXPECT_EQ(r.status, 201);
  EXPECT_FALSE(bodyOf(r).value("token", "").empty());
  EXPECT_FALSE(bodyOf(r).value("machine", "").empty());
  EXPECT_EQ(bodyOf(r).value("name", ""), "PC1");
  EXPECT_EQ(httpCall(open.port(), "POST", "/v1/anon/register", "{not json").status, 400);
  // The token works on the control channel.
  EXPECT_NE(open.agent(bodyOf(r).value("token", "")), nullptr);

  HubOptions closed;
  closed.anonymous = false;
  ServerFixture shut(closed);
  EXPECT_EQ(httpCall(shut.port(), "POST", "/v1/anon/register", reg).status, 404);
}

TEST(ServerContract, PairingByCode) {
  ServerFixture server;
  auto [account, apiToken] = server.account("alice");
  std::string reg = R"({"hw":"h2","name":"PC2","os":"windows/amd64"})";
  auto start = httpCall(server.port(), "POST", "/v1/pair/start", reg);
  ASSERT_EQ(start.status, 201);
  json s = bodyOf(start);
  std::string code = s.value("code", ""), poll = s.value("poll", "");
  ASSERT_FALSE(code.empty());
  EXPECT_NE(s.value("url", "").find("/pair?code=" + code), std::string::npos);

  EXPECT_EQ(httpCall(server.port(), "GET", "/v1/pair/poll?poll=" + poll).status, 202);
  EXPECT_TRUE(server.store().confirmPairing("WRONG", account.id, systemUnixTime()).is(kNotFound));
  ASSERT_FALSE(server.store().confirmPairing(code, account.id, systemUnixTime()));
  auto done = httpCall(server.port(), "GET", "/v1/pair/poll?poll=" + poll);
  ASSERT_EQ(done.status, 200);
  json d = bodyOf(done);
  EXPECT_EQ(d.value("name", ""), "PC2");
  EXPECT_EQ(d.value("account", ""), "alice");
  json welcome;
  EXPECT_NE(server.agent(d.value("token", ""), json::object(), nullptr, &welcome), nullptr);
  EXPECT_EQ(welcome.value("machine", ""), d.value("machine", ""));
  // A code gives one token only; unknown polls are not found.
  EXPECT_EQ(httpCall(server.port(), "GET", "/v1/pair/poll?poll=" + poll).status, 404);
  EXPECT_EQ(httpCall(server.port(), "GET", "/v1/pair/poll?poll=nothing").status, 404);
  EXPECT_EQ(httpCall(server.port(), "POST", "/v1/pair/start", "[]").status, 400);
}

TEST(ServerContract, ExpiredPairingCodeAnswers410) {
  HubOptions options;
  options.pairingLifetime = std::chrono::seconds(0);
  ServerFixture server(options);
  auto start = httpCall(server.port(), "POST", "/v1/pair/start", R"({"name":"PC3"})");
  ASSERT_EQ(start.status, 201);
  auto poll = httpCall(server.port(), "GET", "/v1/pair/poll?poll=" + bodyOf(start).value("poll", ""));
  EXPECT_EQ(poll.status, 410);
}

TEST(ServerContract, AgentChannelAuthenticationAndUnlink) {
  ServerFixture server;
  auto [account, apiToken] = server.account("bob");
  Issued pc = server.machine(account, "PC");
  struct Case {
    dorv::testing::HeaderList headers;
    int status;
  } refused[] = {
      {{}, 401},
      {bearer("dmt_unknown"), 401},
      {{{"Authorization", "Basic " + pc.token}}, 401},
  };
  for (const auto& c : refused) {
    int status = 0;
    EXPECT_EQ(WsClient::dial(server.port(), "/v1/agent", c.headers, &status), nullptr);
    EXPECT_EQ(status, c.status);
  }
  json welcome;
  auto ws = server.agent(pc.token, {{"name", "PC"}}, nullptr, &welcome);
  ASSERT_NE(ws, nullptr);
  EXPECT_EQ(welcome.value("machine", ""), pc.machine.id);
  EXPECT_EQ(welcome.value("name", ""), "PC");
  EXPECT_EQ(welcome.value("account", ""), "bob");
  EXPECT_TRUE(welcome.value("roles", false));

  EXPECT_EQ(httpCall(server.port(), "POST", "/v1/agent/unlink", "", bearer("nope")).status, 401);
  EXPECT_EQ(httpCall(server.port(), "POST", "/v1/agent/unlink", "", bearer(pc.token)).status, 200);
  EXPECT_FALSE(ws->read());  // the unlinked machine's channel is dropped
  EXPECT_EQ(httpCall(server.port(), "POST", "/v1/agent/unlink", "", bearer(pc.token)).status, 410);
  int status = 0;
  EXPECT_EQ(WsClient::dial(server.port(), "/v1/agent", bearer(pc.token), &status), nullptr);
  EXPECT_EQ(status, 410);
}

TEST(ServerContract, AgentMessagesBadInputAndRestartHandOver) {
  ServerFixture server;
  auto [account, apiToken] = server.account("carol");
  Issued pc = server.machine(account, "PC");
  auto ws = server.agent(pc.token);
  ASSERT_NE(ws, nullptr);
  // Malformed messages are ignored; the channel stays usable.
  ASSERT_TRUE(ws->sendText("{not json"));
  ASSERT_TRUE(ws->sendText(R"({"v":1,"type":"session.state","session":"nope","gen":1,"state":"failed"})"));
  ASSERT_TRUE(ws->sendText(R"({"v":1,"type":"session.state","session":"nope","gen":"one"})"));
  ASSERT_TRUE(ws->sendText(R"({"v":1,"type":"inventory","devices":"none"})"));
  ASSERT_TRUE(ws->sendText(R"([1,2,3])"));
  ASSERT_TRUE(ws->sendText(R"({"v":1,"type":"no.such.type"})"));
  ASSERT_TRUE(ws->sendText(R"({"v":1,"type":"agent.restarting","body":"0.7.0"})"));
  // Exporting nothing, it may restart at once.
  json ok = readType(*ws, "agent.restarting.ok");
  EXPECT_EQ(ok.value("body", ""), "");
  // An oversize message ends the channel with 1009.
  ASSERT_TRUE(ws->sendText(std::string((1 << 20) + 1, ' ')));
  EXPECT_FALSE(ws->read());
  EXPECT_EQ(ws->closeCode(), 1009);
}

// Two agents of one account, the importer with an E2E key and the exporter with LAN data.
struct Pair {
  explicit Pair(ServerFixture& s, const std::string& accountName = "dave") : server(s) {
    std::tie(account, apiToken) = server.account(accountName);
    exporter = server.machine(account, "A");
    importer = server.machine(account, "B");
    json exporterInfo = {{"name", "A"}, {"e2e", std::string(64, 'a')}, {"lan_addrs", {"198.18.0.1"}},
                         {"lan_port", 3242}, {"lan_cert", "certA"}, {"lan_peer", "peerA"}};
    a = server.agent(exporter.token, exporterInfo);
    b = server.agent(importer.token, {{"name", "B"}, {"e2e", std::string(64, 'b')}});
  }

  dorv::testing::HttpReply connect(const std::string& busid = "1-4") {
    json body = {{"BusID", busid}, {"Machine", exporter.machine.id}, {"Target", importer.machine.id}};
    return httpCall(server.port(), "POST", "/api/connect", body.dump(), bearer(apiToken));
  }

  // Connects, lets the exporter answer ready, and returns the session's attach message.
  json attach() {
    auto r = connect();
    EXPECT_EQ(r.status, 200) << r.body;
    json exportMsg = readType(*a, "session.export");
    json ready = {{"v", 1}, {"type", "session.state"}, {"session", exportMsg.value("session", "")},
                  {"gen", exportMsg.value("gen", int64_t(0))}, {"state", "exporter_ready"}};
    a->sendText(ready.dump());
    return readType(*b, "session.attach");
  }

  ServerFixture& server;
  Account account;
  std::string apiToken;
  Issued exporter, importer;
  std::unique_ptr<WsClient> a, b;
};

// The type of the first message of one of `types`.
std::string firstOf(WsClient& ws, const std::set<std::string>& types) {
  for (;;) {
    auto m = ws.read();
    if (!m) return "";
    json j = json::parse(m->data, nullptr, false);
    if (!m->binary && j.is_object() && types.count(j.value("type", ""))) return j.value("type", "");
  }
}

std::string stateReport(const std::string& session, int64_t gen, const std::string& state) {
  return json{{"v", 1}, {"type", "session.state"}, {"session", session}, {"gen", gen}, {"state", state}}.dump();
}

TEST(ServerContract, AccountApiAuthorisationAndState) {
  ServerFixture server;
  Pair pair(server);
  ASSERT_TRUE(pair.a && pair.b);
  EXPECT_EQ(httpCall(server.port(), "GET", "/api/me").status, 401);
  EXPECT_EQ(httpCall(server.port(), "GET", "/api/me", "", bearer("dpt_wrong")).status, 401);
  EXPECT_EQ(httpCall(server.port(), "GET", "/api/me", "", bearer(pair.apiToken)).status, 200);
  ASSERT_TRUE(pair.a->sendText(R"({"v":1,"type":"inventory","devices":[{"busid":"1-4","description":"Disk","model":"abcd:0001"}]})"));
  auto state = httpCall(server.port(), "GET", "/api/state", "", bearer(pair.apiToken));
  ASSERT_EQ(state.status, 200);
  json s = bodyOf(state);
  ASSERT_EQ(s["machines"].size(), 2u);
  for (const auto& m : s["machines"]) EXPECT_TRUE(m.value("online", false));
  // Another account sees none of this.
  auto [other, otherToken] = server.account("eve");
  auto foreign = httpCall(server.port(), "GET", "/api/state", "", bearer(otherToken));
  EXPECT_EQ(bodyOf(foreign)["machines"].size(), 0u);
  json steal = {{"BusID", "1-4"}, {"Machine", pair.exporter.machine.id}, {"Target", pair.importer.machine.id}};
  EXPECT_EQ(httpCall(server.port(), "POST", "/api/connect", steal.dump(), bearer(otherToken)).status, 404);
  EXPECT_EQ(httpCall(server.port(), "POST", "/api/connect", "{bad", bearer(pair.apiToken)).status, 400);
  EXPECT_EQ(httpCall(server.port(), "POST", "/api/sessions/nothing/disconnect", "{}", bearer(pair.apiToken)).status, 404);
}

TEST(ServerContract, SessionOrchestration) {
  ServerFixture server;
  Pair pair(server);
  ASSERT_TRUE(pair.a && pair.b);
  auto r = pair.connect();
  ASSERT_EQ(r.status, 200) << r.body;
  std::string id = bodyOf(r).value("id", "");
  // The LAN hello names the session and takes only 32 to 64 lowercase hex digits.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32,64}"))) << id;
  EXPECT_EQ(pair.connect().status, 409);  // the device is busy in this session

  json exportMsg = readType(*pair.a, "session.export");
  EXPECT_EQ(exportMsg.value("session", ""), id);
  EXPECT_EQ(exportMsg.value("busid", ""), "1-4");
  EXPECT_EQ(exportMsg.value("peer", ""), std::string(64, 'b'));
  std::string key = exportMsg["lan"].value("key", "");
  EXPECT_EQ(key.size(), 64u);
  int64_t gen = exportMsg.value("gen", int64_t(0));
  EXPECT_GT(gen, 0);

  // A report of another generation is stale and changes nothing.
  json stale = {{"v", 1}, {"type", "session.state"}, {"session", id}, {"gen", gen - 1}, {"state", "failed"}};
  pair.a->sendText(stale.dump());
  json ready = {{"v", 1}, {"type", "session.state"}, {"session", id}, {"gen", gen}, {"state", "exporter_ready"}};
  pair.a->sendText(ready.dump());
  json attach = readType(*pair.b, "session.attach");
  EXPECT_EQ(attach.value("session", ""), id);
  EXPECT_EQ(attach.value("gen", int64_t(0)), gen);
  EXPECT_EQ(attach.value("peer", ""), std::string(64, 'a'));
  EXPECT_EQ(attach["lan"].value("key", ""), key);
  EXPECT_EQ(attach["lan"].value("cert", ""), "certA");
  EXPECT_EQ(attach["lan"].value("port", 0), 3242);
  EXPECT_EQ(attach["lan"]["addrs"], json({"198.18.0.1"}));
  // A step the exporter reports late (usbipd-win refusing a second client as busy) does not take
  // a connected session back to setting up. An agent's restart notice is answered only after
  // its earlier reports were handled; for the exporter it asks the importer's side to flush.
  auto handled = [](WsClient& agent) {
    agent.sendText(R"({"v":1,"type":"agent.restarting","body":"0.7.0"})");
    return readType(agent, "agent.restarting.ok").value("body", "");
  };
  auto report = [&](WsClient& agent, json fields) {
    json m = {{"v", 1}, {"type", "session.state"}, {"session", id}, {"gen", gen}};
    m.update(fields);
    agent.sendText(m.dump());
  };
  auto shownState = [&] {
    json state = bodyOf(httpCall(server.port(), "GET", "/api/state", "", bearer(pair.apiToken)));
    return state["sessions"].empty() ? std::string() : state["sessions"][0].value("state", "");
  };
  report(*pair.b, {{"state", "step"}, {"step", "setup"}});
  report(*pair.b, {{"state", "connected"}});
  EXPECT_EQ(handled(*pair.b), "");
  report(*pair.a, {{"state", "step"}, {"step", "busy"}});
  EXPECT_EQ(handled(*pair.a), "flush");
  EXPECT_EQ(shownState(), "connected");

  auto bye = httpCall(server.port(), "POST", "/api/sessions/" + id + "/disconnect", "{}", bearer(pair.apiToken));
  EXPECT_EQ(bye.status, 200);
  EXPECT_EQ(readType(*pair.b, "session.detach").value("session", ""), id);
  EXPECT_EQ(server.sessions(), 0u);
  pair.b->sendText(stateReport(id, gen, "detached"));
  EXPECT_EQ(readType(*pair.a, "session.detach").value("session", ""), id);

  // Offline peers are refused with 409; a failure report ends a session for both.
  auto failing = pair.attach();
  json failed = {{"v", 1}, {"type", "session.state"}, {"session", failing.value("session", "")},
                 {"gen", failing.value("gen", int64_t(0))}, {"state", "failed"}, {"error", "BOOM"}};
  pair.b->sendText(failed.dump());
  EXPECT_TRUE(readType(*pair.a, "session.detach").value("force", false));
  EXPECT_EQ(server.sessions(), 0u);
  // The account still sees why it ended; a session ended by a disconnect is not kept.
  json shown = bodyOf(httpCall(server.port(), "GET", "/api/state", "", bearer(pair.apiToken)));
  ASSERT_EQ(shown["sessions"].size(), 1u);
  EXPECT_EQ(shown["sessions"][0].value("id", ""), failing.value("session", ""));
  EXPECT_EQ(shown["sessions"][0].value("state", ""), "failed");
  EXPECT_EQ(shown["sessions"][0].value("error", ""), "BOOM");
  pair.b.reset();
  // The importer is gone: once the server notices, connecting to it is refused as offline.
  auto offline = [&] { return pair.connect().body.find("offline") != std::string::npos; };
  for (int i = 0; i < 200 && !offline(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto refused = pair.connect();
  EXPECT_EQ(refused.status, 409);
  EXPECT_NE(refused.body.find("offline"), std::string::npos);
}

// File sessions: opened once the importer connected (and reused after), the web client's
// requests passed to the importer and its answers or errors passed back.
TEST(ServerContract, FileSessionsCarryTheWebClientsRequests) {
  ServerFixture server;
  Pair pair(server);
  ASSERT_TRUE(pair.a && pair.b);
  const std::string token = pair.apiToken;
  const int port = server.port();
  auto call = [port, token](std::string method, std::string path, json body) {
    return std::async(std::launch::async, [=] { return httpCall(port, method, path, body.dump(), bearer(token)); });
  };
  const json order = {{"busid", "1-4"}, {"machine", pair.exporter.machine.id}, {"target", pair.importer.machine.id}};
  auto opening = call("POST", "/api/files/open", order);
  json exportMsg = readType(*pair.a, "files.export");
  const std::string id = exportMsg.value("session", "");
  const int64_t gen = exportMsg.value("gen", int64_t(0));
  EXPECT_EQ(exportMsg.value("busid", ""), "1-4");
  EXPECT_EQ(exportMsg["lan"].value("key", "").size(), 64u);
  EXPECT_FALSE(exportMsg.contains("peer"));  // file sessions are not end-to-end encrypted
  auto report = [&](WsClient& ws, const std::string& state, const std::string& error = "") {
    json m = {{"v", 1}, {"type", "session.state"}, {"session", id}, {"gen", gen}, {"state", state}};
    if (!error.empty()) m["error"] = error;
    ws.sendText(m.dump());
  };
  report(*pair.a, "exporter_ready");
  json attach = readType(*pair.b, "files.attach");
  EXPECT_EQ(attach.value("session", ""), id);
  EXPECT_EQ(attach["lan"].value("cert", ""), "certA");
  EXPECT_FALSE(attach.contains("peer"));
  report(*pair.b, "connected");
  auto opened = opening.get();
  ASSERT_EQ(opened.status, 200) << opened.body;
  EXPECT_EQ(bodyOf(opened).value("id", ""), id);
  // The same device and computers: the live session again, no new export.
  EXPECT_EQ(bodyOf(call("POST", "/api/files/open", order).get()).value("id", ""), id);
  json shown = bodyOf(httpCall(port, "GET", "/api/state", "", bearer(token)));
  ASSERT_EQ(shown["sessions"].size(), 1u);
  EXPECT_TRUE(shown["sessions"][0].value("files", false));

  struct Case {
    std::string method, path, op, reqPath, answerBody, answerError;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"POST", "/api/files/" + id + "/list", "list", "E/docs", R"({"entries":[],"more":false})", "", 200,
       R"({"entries":[],"more":false})"},
      {"POST", "/api/files/" + id + "/copy", "get", "E/a.txt", R"({"id":"J"})", "", 200, R"({"id":"J"})"},
      {"POST", "/api/files/" + id + "/copy", "get", "E/b.txt", "", "FILES_BUSY", 409, R"({"error":"FILES_BUSY"})"},
      {"GET", "/api/files/" + id + "/jobs", "status", "", R"({"jobs":[],"dir":"D","path":"lan"})", "", 200,
       R"({"jobs":[],"dir":"D","path":"lan"})"},
  };
  for (const auto& c : cases) {
    auto asking = call(c.method, c.path, {{"path", c.reqPath}});
    json req = readType(*pair.b, "files.req");
    EXPECT_EQ(req.value("session", ""), id);
    EXPECT_EQ(req.value("gen", int64_t(0)), gen);
    json body = json::parse(req.value("body", ""), nullptr, false);
    EXPECT_EQ(body.value("op", ""), c.op) << c.path;
    EXPECT_EQ(body.value("path", ""), c.reqPath) << c.path;
    json resp = {{"v", 1}, {"type", "files.resp"}, {"session", id}, {"stream", req.value("stream", "")}};
    // Only the importer answers: the exporter's word is ignored.
    json forged = resp;
    forged["body"] = "{}";
    pair.a->sendText(forged.dump());
    if (c.answerError.empty()) resp["body"] = c.answerBody;
    else resp["error"] = c.answerError;
    pair.b->sendText(resp.dump());
    auto got = asking.get();
    EXPECT_EQ(got.status, c.status) << c.path;
    EXPECT_EQ(got.body, c.body) << c.path;
  }
  EXPECT_EQ(call("POST", "/api/files/nothing/list", json::object()).get().status, 404);
  EXPECT_EQ(call("POST", "/api/files/" + id + "/erase", json::object()).get().status, 404);

  // A request whose session ends before the importer answers ends with it, not at its time limit.
  auto unanswered = call("POST", "/api/files/" + id + "/list", {{"path", "E"}});
  (void)readType(*pair.b, "files.req");
  report(*pair.b, "detached");
  ASSERT_EQ(unanswered.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto ended = unanswered.get();
  EXPECT_EQ(ended.status, 409);
  EXPECT_EQ(bodyOf(ended).value("error", ""), "session ended");

  // A refused export fails the opening with the exporter's reason.
  const json other = {{"busid", "1-7"}, {"machine", pair.exporter.machine.id}, {"target", pair.importer.machine.id}};
  auto refused = call("POST", "/api/files/open", other);
  json second = readType(*pair.a, "files.export");
  json failed = {{"v", 1}, {"type", "session.state"}, {"session", second.value("session", "")},
                 {"gen", second.value("gen", int64_t(0))}, {"state", "failed"},
                 {"error", "NO_VOLUMES: no readable file system on the device"}};
  pair.a->sendText(failed.dump());
  auto no = refused.get();
  EXPECT_EQ(no.status, 409);
  EXPECT_EQ(bodyOf(no).value("error", ""), "NO_VOLUMES: no readable file system on the device");
}

// A session ended with the id held in its own record: the id must outlive the record it is
// erased with (ASan reports the read after the erase).
TEST(ServerContract, SessionEndedByTheIdInItsOwnRecord) {
  ServerFixture server;
  Pair pair(server);
  ASSERT_TRUE(pair.a && pair.b);
  std::string id = pair.attach().value("session", "");
  Hub& hub = server.hub();
  auto ended = asio::co_spawn(
                   hub.executor(),
                   [&]() -> Task<Hub::Answer> {
                     const DeviceSession* live = hub.session(id);
                     if (!live) co_return Hub::Answer{0, "no session " + id};
                     co_return co_await hub.disconnectSession(pair.account, live->id);
                   },
                   asio::use_future)
                   .get();
  EXPECT_EQ(ended.status, 200) << ended.body;
  EXPECT_EQ(json::parse(ended.body, nullptr, false).value("id", ""), id);
  EXPECT_EQ(readType(*pair.b, "session.detach").value("session", ""), id);
  EXPECT_EQ(server.sessions(), 0u);
}

// A disconnect lets the importer eject the device, which still writes through the exporter,
// before the exporter is told: on the importer's "detached", when it goes offline, or at the
// latest after the time limit.
TEST(ServerContract, ADisconnectTellsTheExporterOnceTheImporterHasDetached) {
  struct Case {
    const char* name;
    std::function<void(Pair&, const std::string& id, int64_t gen)> importerDone;
  };
  const std::vector<Case> cases = {
      {"detached", [](Pair& p, const std::string& id, int64_t gen) { p.b->sendText(stateReport(id, gen, "detached")); }},
      {"failed", [](Pair& p, const std::string& id, int64_t gen) { p.b->sendText(stateReport(id, gen, "failed")); }},
      {"offline", [](Pair& p, const std::string&, int64_t) { p.b.reset(); }},
      {"silent", [](Pair&, const std::string&, int64_t) {}},
  };
  for (const auto& c : cases) {
    HubOptions options;
    options.importerDetachTimeout = std::chrono::seconds(3);
    ServerFixture server(options);
    Pair pair(server);
    ASSERT_TRUE(pair.a && pair.b) << c.name;
    json attach = pair.attach();
    const std::string id = attach.value("session", "");
    const int64_t gen = attach.value("gen", int64_t(0));
    ASSERT_EQ(httpCall(server.port(), "POST", "/api/sessions/" + id + "/disconnect", "{}", bearer(pair.apiToken)).status,
              200);
    EXPECT_EQ(readType(*pair.b, "session.detach").value("session", ""), id) << c.name;
    // Another generation's report is not the importer being done.
    pair.b->sendText(stateReport(id, gen - 1, "detached"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The server answers the exporter in order: a detach sent already would come first.
    pair.a->sendText(R"({"v":1,"type":"agent.restarting","body":"0.7.0"})");
    EXPECT_EQ(firstOf(*pair.a, {"session.detach", "agent.restarting.ok"}), "agent.restarting.ok")
        << c.name << ": told before the importer was done";
    c.importerDone(pair, id, gen);
    json told = readType(*pair.a, "session.detach");
    EXPECT_EQ(told.value("session", ""), id) << c.name;
    EXPECT_FALSE(told.value("force", false)) << c.name;
  }
}

TEST(ServerContract, ShareOrdersReachTheAgentOfTheAccount) {
  ServerFixture server;
  Pair pair(server);
  ASSERT_TRUE(pair.a && pair.b);
  auto share = [&](const std::string& body, const std::string& token) {
    return httpCall(server.port(), "POST", "/api/share", body, bearer(token)).status;
  };
  // Only devices of the computer's inventory can be shared.
  ASSERT_TRUE(pair.a->sendText(
      R"({"v":1,"type":"inventory","devices":[{"busid":"1-4","description":"Disk"},{"busid":"1-6","description":"Pad"}]})"));
  auto inventoried = [&] {
    json s = bodyOf(httpCall(server.port(), "GET", "/api/state", "", bearer(pair.apiToken)));
    for (const auto& m : s["machines"]) {
      if (m.value("id", "") == pair.exporter.machine.id) return m["devices"].size() == 2;
    }
    return false;
  };
  for (int i = 0; i < 200 && !inventoried(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(inventoried());
  json on = {{"Machine", pair.exporter.machine.id}, {"BusID", "1-4"}, {"On", true}};
  json off = {{"machine", pair.exporter.machine.id}, {"busid", "1-4"}, {"on", false}};
  EXPECT_EQ(share(on.dump(), pair.apiToken), 200);
  EXPECT_EQ(readType(*pair.a, "device.share").value("busid", ""), "1-4");
  EXPECT_EQ(share(off.dump(), pair.apiToken), 200);
  EXPECT_EQ(readType(*pair.a, "device.unshare").value("busid", ""), "1-4");
  json special = {{"machine", pair.exporter.machine.id}, {"busid", "1-6"}, {"on", true}, {"special", true}};
  EXPECT_EQ(share(special.dump(), pair.apiToken), 200);
  EXPECT_EQ(readType(*pair.a, "device.share").value("special", false), true);
  json port = {{"machine", pair.exporter.machine.id}, {"port", "PCIROOT(0)#USB(3)"}, {"on", false}};
  EXPECT_EQ(share(port.dump(), pair.apiToken), 200);
  EXPECT_EQ(readType(*pair.a, "port.unshare").value("body", ""), "PCIROOT(0)#USB(3)");

  auto [other, otherToken] = server.account("mallory");
  struct Case {
    std::string body, token;
    int status;
  } refused[] = {
      {on.dump(), "", 401},
      {on.dump(), "dpt_wrong", 401},
      {on.dump(), otherToken, 404},
      {"{broken", pair.apiToken, 400},
      {R"({"machine":"nothing","busid":"1-4","on":true})", pair.apiToken, 404},
      {json{{"machine", pair.exporter.machine.id}, {"busid", "9-9"}, {"on", true}}.dump(), pair.apiToken, 404},
      {json{{"machine", pair.exporter.machine.id}, {"on", true}}.dump(), pair.apiToken, 400},
      {json{{"machine", pair.exporter.machine.id}, {"busid", "1-4"}, {"port", "USB(3)"}}.dump(), pair.apiToken, 400},
  };
  for (const auto& c : refused) EXPECT_EQ(share(c.body, c.token), c.status) << c.body;
  pair.a.reset();
  for (int i = 0; i < 200 && share(on.dump(), pair.apiToken) != 409; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(share(on.dump(), pair.apiToken), 409);
}

TEST(ServerContract, DroppedAgentIsRestoredWhenItsHelloHoldsTheSession) {
  TimeScale fast(100);  // the 150 s wait for a dropped agent becomes 1.5 s
  ServerFixture server;
  Pair pair(server);
  ASSERT_TRUE(pair.a && pair.b);
  json attach = pair.attach();
  std::string id = attach.value("session", "");
  int64_t gen = attach.value("gen", int64_t(0));
  pair.a.reset();  // the exporter's channel drops
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  json held = json::array({{{"session", id}, {"gen", gen}, {"busid", "1-4"}, {"role", "exporter"}}});
  pair.a = server.agent(pair.exporter.token, json::object(), held);
  ASSERT_NE(pair.a, nullptr);
  // The welcome may come before or after the restore note; read on until it comes.
  json restored = readType(*pair.a, "session.restored");
  EXPECT_EQ(restored.value("session", ""), id);
  EXPECT_EQ(restored.value("gen", int64_t(0)), gen);
  EXPECT_EQ(server.sessions(), 1u);

  // Dropped again and silent: the session ends after the wait and the importer is told.
  pair.a.reset();
  EXPECT_EQ(readType(*pair.b, "session.detach").value("session", ""), id);
  EXPECT_EQ(server.sessions(), 0u);
}

}  // namespace
}  // namespace dorv::server::testing
