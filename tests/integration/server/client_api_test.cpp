/*
 * Drives the browser-facing /client API of a running server over real HTTP and WebSocket
 * connections, with test agents on the other side standing for the computers. The fixture creates
 * accounts, then computers, then their agent links, and signs a browser in last; a test then sends
 * requests as that browser and reads what the agents receive. Several tests of refused requests
 * end with one permitted share, whose order has to arrive at agent A. Session lifetimes and the
 * sign-in failure window follow a manual clock, whereas waiting for the server to catch up uses
 * real time.
 */
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/crypto.h"
#include "integration/server/client_browser.h"
#include "integration/server/server_fixture.h"
#include "server/core/client_sessions.h"

namespace dorv::server::testing {
namespace {

using dorv::testing::httpCall;

// Parsing without exceptions: a body that is not JSON gives a discarded value here instead of a
// throw.
json answerJson(const dorv::testing::HttpReply& r) { return json::parse(r.body, nullptr, false); }

// For what the server does after answering (an agent's message handled, a link gone): asked
// again for up to ten seconds.
bool eventuallyTrue(const std::function<bool()>& done) {
  // 1000 tries with 10 ms between them. The sleep is real time and leaves the manual clock alone,
  // so waiting here does not age a session.
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The instance id ends in the busid, so devices with different busids are also different devices
// to the server.
json inventory(std::initializer_list<const char*> busids) {
  json devices = json::array();
  for (const char* b : busids) {
    devices.push_back({{"busid", b}, {"instance_id", std::string("USB\\VID_0781&PID_5567\\") + b},
                       {"description", "Flash drive"}, {"bound", false}, {"attached", false}});
  }
  return {{"v", 1}, {"type", "inventory"}, {"devices", devices}};
}

// An account with two computers online, a second account with one, and a signed-in browser of
// the first.
class ClientApi : public ::testing::Test {
 protected:
  // The order matters: a computer needs its account, and an agent link needs its computer's token.
  // PC-B sends no inventory, so it starts without devices and a test can make one appear there.
  void SetUp() override {
    std::tie(account_, token_) = server_.account("erin");
    a_ = server_.machine(account_, "PC-A");
    b_ = server_.machine(account_, "PC-B");
    std::tie(other_, otherToken_) = server_.account("mallory");
    foreign_ = server_.machine(other_, "EVIL");
    agentA_ = server_.agent(a_.token);
    agentB_ = server_.agent(b_.token);
    agentF_ = server_.agent(foreign_.token);
    // Stops the setup before the links are dereferenced below.
    ASSERT_TRUE(agentA_ && agentB_ && agentF_);
    for (auto* ws : {agentA_.get(), agentF_.get()}) ws->sendText(inventory({"1-3"}).dump());
    ASSERT_EQ(browser_.signIn(token_), 200);
  }

  // The next message agent A gets is this share order: whatever was refused before sent nothing.
  void expectNextShare(dorv::testing::WsClient& agent, const std::string& busid) {
    json order = readType(agent, "device.share");
    EXPECT_EQ(order.value("busid", ""), busid);
  }

  // Declared before the server, so the manual clock is in place when the server starts and is
  // still there while it shuts down.
  timing::ScopedManualClock clock_;  // session lifetimes and the failure window
  ServerFixture server_;
  Account account_, other_;
  std::string token_, otherToken_;
  Issued a_, b_, foreign_;
  std::unique_ptr<dorv::testing::WsClient> agentA_, agentB_, agentF_;
  // Needs the server's port, so it has to come after server_.
  ClientBrowser browser_{server_.port()};
};

TEST_F(ClientApi, SignInSetsAStrictCookieAndANewIdEachTime) {
  EXPECT_NE(browser_.setCookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(browser_.setCookie.find("SameSite=Strict"), std::string::npos);
  EXPECT_NE(browser_.setCookie.find("Path=/client"), std::string::npos);
  // Kept to check that a new sign-in replaces the id and does not merely add a second one that
  // works.
  const std::string first = browser_.cookie;
  ASSERT_EQ(browser_.signIn(token_), 200);
  EXPECT_NE(browser_.cookie, first);
  // The id from before the second sign-in is worth nothing now.
  ClientBrowser stale{server_.port(), first};
  EXPECT_EQ(stale.get("/client/api/state").status, 401);
  EXPECT_EQ(browser_.get("/client/api/state").status, 200);

  ClientBrowser stranger{server_.port()};
  // A wrong token and an empty one get the same 401, and neither leaves a cookie behind.
  EXPECT_EQ(stranger.signIn("dpt_wrong"), 401);
  EXPECT_TRUE(stranger.cookie.empty());
  EXPECT_EQ(stranger.signIn(""), 401);
  EXPECT_EQ(stranger.get("/client/api/state").status, 401);
}

// Signing out ends just the session that asked: a second browser on the same account keeps working
// until its own lifetime is over. After that, reads and changes are both refused until a new
// sign-in.
TEST_F(ClientApi, SignOutAndExpiryEndTheSession) {
  ClientBrowser second{server_.port()};
  ASSERT_EQ(second.signIn(token_), 200);
  EXPECT_EQ(browser_.post("/client/api/signout", json::object()).status, 200);
  EXPECT_EQ(browser_.get("/client/api/state").status, 401);
  EXPECT_EQ(second.get("/client/api/state").status, 200);

  // Advancing by exactly the lifetime is enough; the session does not live through its last
  // instant.
  clock_->advance(ClientSessions::kLifetime);
  EXPECT_EQ(second.get("/client/api/session").status, 401);
  auto late = second.post("/client/api/share", {{"machine", a_.machine.id}, {"busid", "1-3"}, {"on", true}});
  EXPECT_EQ(late.status, 401);
  EXPECT_EQ(answerJson(late).value("error", ""), "not signed in");
  ASSERT_EQ(second.signIn(token_), 200);
  EXPECT_EQ(second.post("/client/api/share", {{"machine", a_.machine.id}, {"busid", "1-3"}, {"on", true}}).status, 200);
  expectNextShare(*agentA_, "1-3");
}

// The browser here is signed in, so the session alone must not be enough for a change. A missing
// or wrong token gives 403, and a form post gives 415 even with the right token, because a plain
// HTML form can send that content type across sites without a preflight.
TEST_F(ClientApi, ChangesWithoutTheAntiForgeryTokenOrFromAnotherSiteDoNothing) {
  const json share = {{"machine", a_.machine.id}, {"busid", "1-3"}, {"on", true}};
  struct Case {
    const char* what;
    dorv::testing::HeaderList headers;
    int status;
  };
  const Case cases[] = {
      {"no token", {{"Content-Type", "application/json"}}, 403},
      {"wrong token", {{"Content-Type", "application/json"}, {"X-CSRF-Token", "00"}}, 403},
      {"a form post", {{"Content-Type", "application/x-www-form-urlencoded"}, {"X-CSRF-Token", browser_.csrf}}, 415},
  };
  for (const auto& c : cases) {
    auto r = browser_.call("POST", "/client/api/share", share.dump(), c.headers);
    EXPECT_EQ(r.status, c.status) << c.what;
  }
  // Another site's page: the browser names it in Origin.
  dorv::testing::HeaderList forged = browser_.pageHeaders();
  // Replaces the Origin by position, so this relies on pageHeaders() putting it second.
  forged[1].second = "http://evil.example";
  forged.emplace_back("Content-Type", "application/json");
  forged.emplace_back("X-CSRF-Token", browser_.csrf);
  // The content type and the anti-forgery token are right this time, which leaves the foreign
  // Origin as the reason for the 403.
  EXPECT_EQ(httpCall(server_.port(), "POST", "/client/api/share", share.dump(), forged).status, 403);
  EXPECT_EQ(browser_.post("/client/api/share", {{"machine", a_.machine.id}, {"busid", "1-3"}, {"on", true}}).status, 200);
  expectNextShare(*agentA_, "1-3");
}

// Tries the other account's computer both as the source and as the target. The answer is 404 and
// not 403, which would confirm that the id exists.
TEST_F(ClientApi, AnotherAccountsComputersAndSessionsAreNotFound) {
  const std::string evil = foreign_.machine.id;
  struct Case {
    const char* path;
    json body;
  };
  const Case cases[] = {
      {"/client/api/share", {{"machine", evil}, {"busid", "1-3"}, {"on", true}}},
      {"/client/api/connect", {{"machine", evil}, {"busid", "1-3"}, {"target", b_.machine.id}}},
      {"/client/api/connect", {{"machine", a_.machine.id}, {"busid", "1-3"}, {"target", evil}}},
      {"/client/api/files/open", {{"machine", evil}, {"busid", "1-3"}, {"target", b_.machine.id}}},
  };
  for (const auto& c : cases) EXPECT_EQ(browser_.post(c.path, c.body).status, 404) << c.path << " " << c.body;

  // The other account's own session stays out of reach too.
  auto otherB = server_.machine(other_, "EVIL-B");
  // Has to stay connected while the other account's session is set up with this computer as its
  // target.
  auto agentOtherB = server_.agent(otherB.token);
  // Starts a real session for the other account through the token API, so the 404s below are about
  // ownership and not about an id that never existed.
  auto connected = httpCall(server_.port(), "POST", "/api/connect",
                            json{{"busid", "1-3"}, {"machine", evil}, {"target", otherB.machine.id}}.dump(),
                            dorv::testing::bearer(otherToken_));
  ASSERT_EQ(connected.status, 200) << connected.body;
  const std::string theirs = answerJson(connected).value("id", "");
  EXPECT_EQ(browser_.post("/client/api/disconnect", {{"session", theirs}}).status, 404);
  EXPECT_EQ(browser_.post("/client/api/files/list", {{"session", theirs}, {"path", ""}}).status, 404);
  EXPECT_EQ(browser_.get("/client/api/files/jobs?session=" + theirs).status, 404);
  // The refused disconnect left the session running.
  EXPECT_EQ(server_.sessions(), 1u);
  // For settings, a foreign computer counts as a bad value in the request, hence 400 here and not
  // 404.
  auto settings = browser_.post("/client/api/settings", {{"machines", {{evil, {{"share_off", true}}}}}});
  EXPECT_EQ(settings.status, 400);

  // The state names only the account's own computers.
  const std::string state = browser_.get("/client/api/state").body;
  // Searches the raw body, so the foreign id would be found in any field, not just in the list of
  // computers.
  EXPECT_EQ(state.find(evil), std::string::npos);
  EXPECT_NE(state.find(a_.machine.id), std::string::npos);
  (void)readType(*agentF_, "session.export");
  EXPECT_EQ(browser_.post("/client/api/share", {{"machine", a_.machine.id}, {"busid", "1-3"}, {"on", true}}).status, 200);
  expectNextShare(*agentA_, "1-3");
}

TEST_F(ClientApi, HugeOrMalformedJsonIsAClearErrorAndChangesNothing) {
  // Well-formed JSON of a little over 102,400 bytes, so its size is the only reason to refuse it.
  const std::string huge = R"({"machine":")" + std::string(100 * 1024, 'x') + R"(","busid":"1-3","on":true})";
  struct Case {
    const char* what;
    std::string body;
    int status;
    const char* error;
  };
  // Two of these are valid JSON and still answered as malformed: the list, because an object is
  // expected, and the 5000 nested arrays, because of their depth.
  const Case cases[] = {
      {"huge", huge, 413, "request too large"},
      {"cut off", R"({"machine":")", 400, "malformed JSON"},
      {"a list", R"([1,2,3])", 400, "malformed JSON"},
      {"deeply nested", std::string(5000, '[') + std::string(5000, ']'), 400, "malformed JSON"},
      {"not JSON", "machine=1&busid=1-3", 400, "malformed JSON"},
  };
  for (const auto& c : cases) {
    auto r = browser_.call("POST", "/client/api/share", c.body,
                           {{"Content-Type", "application/json"}, {"X-CSRF-Token", browser_.csrf}});
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(answerJson(r).value("error", ""), c.error) << c.what;
  }
  // These bodies parse, so the error has to name the key or value at fault. In the last one a good
  // model precedes the bad one, and the request is refused as a whole.
  const Case settings[] = {
      {"unknown key", R"({"lenient":true,"colour":"red"})", 400, "settings: unknown key colour"},
      {"wrong type", R"({"lenient":"yes"})", 400, "lenient: true or false expected"},
      {"bad model", R"({"allow":["0781:5567","<script>"]})", 400, R"(allow: "<script>" is no model like 0BDA:8153)"},
  };
  for (const auto& c : settings) {
    auto r = browser_.call("POST", "/client/api/settings", c.body,
                           {{"Content-Type", "application/json"}, {"X-CSRF-Token", browser_.csrf}});
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(answerJson(r).value("error", ""), c.error) << c.what;
  }
  // None of it reached the store or an agent.
  EXPECT_EQ(answerJson(browser_.get("/client/api/state"))["settings"]["lenient"], false);
  EXPECT_EQ(browser_.post("/client/api/share", {{"machine", a_.machine.id}, {"busid", "1-3"}, {"on", true}}).status, 200);
  expectNextShare(*agentA_, "1-3");
}

TEST_F(ClientApi, ASettingReachesTheAccountsComputersAtOnce) {
  // The two allow entries are the same model in different case. They are stored in upper case and
  // merged, so the answer lists 0BDA:8153 once.
  auto r = browser_.post("/client/api/settings", {{"lenient", true}, {"allow", {"0bda:8153", "0BDA:8153"}},
                                                  {"machines", {{b_.machine.id, {{"recv_off", true}}}}}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(answerJson(r)["allow"], json::array({"0BDA:8153"}));
  // Settings reach a connected computer as another welcome message. Both get the account-wide
  // values, while recv_off is set for PC-B alone.
  json toA = readType(*agentA_, "welcome");
  json toB = readType(*agentB_, "welcome");
  EXPECT_EQ(toA.value("lenient", false), true);
  EXPECT_EQ(toA["allow"], json::array({"0BDA:8153"}));
  EXPECT_EQ(toA.value("recv_off", false), false);
  EXPECT_EQ(toB.value("recv_off", false), true);
  EXPECT_EQ(toB.value("roles", false), true);
  // A computer that connects later is welcomed with them as well.
  agentB_.reset();
  // Receives the welcome of the new connection, which has to carry the stored settings without a
  // further change being made.
  json later;
  auto again = server_.agent(b_.token, json::object(), nullptr, &later);
  ASSERT_TRUE(again);
  EXPECT_EQ(later.value("recv_off", false), true);
  EXPECT_EQ(later.value("lenient", false), true);
  // The other account's computer heard nothing of it: its next message is a share of its own.
  ASSERT_EQ(httpCall(server_.port(), "POST", "/api/share", json{{"machine", foreign_.machine.id}, {"busid", "1-3"}, {"on", true}}.dump(),
                     dorv::testing::bearer(otherToken_)).status, 200);
  // Reads the very next message, whatever its type, so a welcome sent to the wrong account would
  // fail the check below.
  auto next = agentF_->read();
  ASSERT_TRUE(next);
  EXPECT_EQ(json::parse(next->data).value("type", ""), "device.share");
}

// The agent gives the server only the SHA-256 of a secret, in its hello; whoever then presents the
// secret itself together with that computer's id is signed in to the computer's account.
TEST_F(ClientApi, TheComputersCurrentClaimSignsInItsUser) {
  const std::string secret = "0123456789abcdef0123456789abcdef0123456789abcdef";
  const std::string hash = sha256Hex(asBytes(secret));
  agentA_->sendText(json{{"v", 1}, {"type", "hello"}, {"info", {{"claim", hash}}}}.dump());
  ASSERT_TRUE(agentA_->sendText(inventory({"1-3"}).dump()));
  // The inventory after the hello is in once its state shows; the hello came before it.
  ASSERT_TRUE(eventuallyTrue([&] { return browser_.get("/client/api/state").body.find("1-3") != std::string::npos; }));

  ClientBrowser window{server_.port()};
  // Sent without an anti-forgery token, since this window has no session yet from which to get
  // one.
  auto claim = [&](const std::string& machine, const std::string& c) {
    return window.call("POST", "/client/api/claim", json{{"machine", machine}, {"claim", c}}.dump(),
                       {{"Content-Type", "application/json"}});
  };
  // As long as the real secret (48 characters), so the value and not the length is what fails.
  EXPECT_EQ(claim(a_.machine.id, std::string(48, '0')).status, 401);
  EXPECT_EQ(claim(b_.machine.id, secret).status, 401);  // another computer's claim
  EXPECT_EQ(claim(a_.machine.id, "").status, 401);
  // None of the three refused claims may leave a session behind.
  EXPECT_TRUE(window.cookie.empty());
  auto in = claim(a_.machine.id, secret);
  ASSERT_EQ(in.status, 200) << in.body;
  EXPECT_EQ(answerJson(in).value("account", ""), "erin");
  EXPECT_EQ(answerJson(in).value("machine", ""), a_.machine.id);
  EXPECT_NE(window.setCookie.find("HttpOnly"), std::string::npos);
  EXPECT_EQ(window.get("/client/api/state").status, 200);

  // The secret dies with the connection whose hello named it.
  agentA_.reset();
  // Polled, because the server notices the closed link in its own time and a claim made before
  // that may still succeed.
  ASSERT_TRUE(eventuallyTrue([&] { return claim(a_.machine.id, secret).status == 401; }));
}

// After ten failures even the right token gets 429, so the answer no longer tells a guesser
// whether a token is good. The block ends with time alone: ten minutes on, the same browser signs
// in.
TEST_F(ClientApi, TooManyWrongTokensFromOneAddressAreRefusedForAWhile) {
  ClientBrowser guesser{server_.port()};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(guesser.signIn("dpt_guess" + std::to_string(i)), 401);
  EXPECT_EQ(guesser.signIn(token_), 429);
  clock_->advance(std::chrono::minutes(10));
  EXPECT_EQ(guesser.signIn(token_), 200);
}

TEST_F(ClientApi, TheLiveChannelPushesChangesAndEndsAtSignOut) {
  int status = 0;
  ClientBrowser stranger{server_.port()};
  // A refused upgrade gives no client, and the HTTP status comes back through the last argument.
  EXPECT_EQ(dorv::testing::WsClient::dial(server_.port(), "/client/live", stranger.pageHeaders(), &status), nullptr);
  EXPECT_EQ(status, 401);
  auto forged = browser_.pageHeaders();
  // A valid session with a foreign Origin: browsers do not apply the same-origin policy to
  // WebSocket connections, so the server has to check this header itself.
  forged[1].second = "http://evil.example";
  EXPECT_EQ(dorv::testing::WsClient::dial(server_.port(), "/client/live", forged, &status), nullptr);
  EXPECT_EQ(status, 403);

  auto live = dorv::testing::WsClient::dial(server_.port(), "/client/live", browser_.pageHeaders());
  ASSERT_TRUE(live);
  // The state comes right after connecting, without being asked for, so a page can draw itself
  // from this channel.
  auto first = live->readTextContaining("\"state\"");
  ASSERT_TRUE(first);
  EXPECT_EQ(json::parse(*first)["state"]["account"], "erin");
  // A new device on PC-B shows without asking.
  agentB_->sendText(inventory({"2-7"}).dump());
  ASSERT_TRUE(live->readTextContaining("2-7"));
  // A computer going away shows too.
  agentB_.reset();
  bool offline = false;
  // Other pushes may come before the one that shows PC-B offline, so each is looked at in turn. If
  // the channel yields nothing more, the assertion ends the loop.
  while (!offline) {
    auto m = live->read();
    ASSERT_TRUE(m);
    const json pushed = json::parse(m->data);
    for (const auto& machine : pushed["state"]["machines"]) {
      if (machine["id"] == b_.machine.id && machine["online"] == false) offline = true;
    }
  }
  ASSERT_EQ(browser_.post("/client/api/signout", json::object()).status, 200);
  // Skips pushes still under way; the close code is looked at once nothing more can be read.
  while (live->read()) {
  }
  // 1008 is the WebSocket code for a policy violation, which tells the page that it was shut out
  // and not merely cut off.
  EXPECT_EQ(live->closeCode(), 1008);
}

TEST_F(ClientApi, ASessionShowsItsStateItsPathAndTheBytesItCarried) {
  Session s(server_, "sam");
  // This session belongs to an account of its own and not to the fixture's, so it needs its own
  // token and browser.
  auto account = server_.store().accountByName("sam");
  ASSERT_TRUE(account);
  auto token = server_.store().createApiToken(account->id);
  ASSERT_TRUE(token);
  ClientBrowser sam{server_.port()};
  ASSERT_EQ(sam.signIn(*token), 200);
  // The importer has to dial first: its connection makes the server send stream.open to the
  // exporter's agent, and that message holds the stream id and token with which the exporter dials
  // below.
  auto importer = dorv::testing::WsClient::dial(server_.port(), "/v1/stream?session=" + s.id,
                                                dorv::testing::bearer(s.importer.token));
  ASSERT_TRUE(importer);
  json open = readType(*s.a, "stream.open");
  auto exporter = dorv::testing::WsClient::dial(
      server_.port(), "/v1/stream?stream=" + open.value("stream", "") + "&token=" + open.value("token", ""),
      dorv::testing::bearer(s.exporter.token));
  ASSERT_TRUE(exporter);
  // 1,048,576 bytes go from importer to exporter, then 3,145,728 the other way. The unequal
  // amounts would show if the two directions were swapped.
  ASSERT_TRUE(carries(*importer, *exporter, 1 << 20));
  ASSERT_TRUE(carries(*exporter, *importer, 3 << 20));
  // Sends as the importer's agent and adds the fields common to its reports, including the
  // session's generation.
  auto report = [&](json fields) {
    fields.update({{"v", 1}, {"type", "session.state"}, {"session", s.id}, {"gen", s.gen}});
    s.b->sendText(fields.dump());
  };
  report({{"state", "path"}, {"path", "internet"}});
  report({{"state", "connected"}, {"port", 1}});
  // A LAN report adds to what the server's own streams counted.
  report({{"state", "bytes"}, {"bytes", {10, 20}}});
  json shown;
  ASSERT_TRUE(eventuallyTrue([&] {
    shown = answerJson(sam.get("/client/api/state"))["sessions"][0];
    // The expected sums are 1,048,576 + 10 = 1,048,586 and 3,145,728 + 20 = 3,145,748: the
    // reported bytes are added to the server's own count and do not replace it.
    return shown.value("state", "") == "connected" && shown["bytes"] == json::array({(1 << 20) + 10, (3 << 20) + 20});
  })) << shown;
  EXPECT_EQ(shown.value("path", ""), "internet");
  EXPECT_EQ(shown.value("target", ""), s.importer.machine.id);
  // The exporter's word on the path does not count: the importer chose it.
  s.a->sendText(json{{"v", 1}, {"type", "session.state"}, {"session", s.id}, {"gen", s.gen}, {"state", "path"},
                     {"path", "lan"}}.dump());
  // The importer again reports the internet path but now names a relay, and the state then shows
  // the path as relay.
  report({{"state", "path"}, {"path", "internet"}, {"relay", {{"name", "eu-1"}, {"url", "https://r.example"}}}});
  ASSERT_TRUE(eventuallyTrue([&] {
    return answerJson(sam.get("/client/api/state"))["sessions"][0].value("path", "") == "relay";
  }));
}

// Asked for without a session, so the headers have to be on the refused state request as well as
// on the page and its files.
TEST_F(ClientApi, ThePageComesWithAStrictPolicy) {
  for (const char* path : {"/client", "/client/app.js", "/client/app.css", "/client/api/state"}) {
    auto r = httpCall(server_.port(), "GET", path);
    const std::string csp = r.header("Content-Security-Policy");
    EXPECT_NE(csp.find("script-src 'self'"), std::string::npos) << path;
    EXPECT_NE(csp.find("frame-ancestors 'none'"), std::string::npos) << path;
    // One search that covers both unsafe-inline and unsafe-eval.
    EXPECT_EQ(csp.find("unsafe"), std::string::npos) << path;
    EXPECT_EQ(r.header("X-Frame-Options"), "DENY") << path;
  }
  // The query must not keep the page from being served.
  auto page = httpCall(server_.port(), "GET", "/client?m=x&v=1");
  EXPECT_EQ(page.status, 200);
  // No inline script: the only script is the page's own file.
  EXPECT_EQ(page.body.find("<script>"), std::string::npos);
  EXPECT_NE(page.body.find("src=\"/client/app.js\""), std::string::npos);
  // An unknown name below /client is a 404 and does not fall back to the page.
  EXPECT_EQ(httpCall(server_.port(), "GET", "/client/nothing.js").status, 404);
}

}  // namespace
}  // namespace dorv::server::testing
