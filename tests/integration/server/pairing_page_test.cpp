#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>

#include "base/clock.h"
#include "base/url.h"
#include "integration/server/pairing_browser.h"
#include "integration/server/server_fixture.h"

namespace dorv::server::testing {
namespace {

using dorv::testing::HttpReply;
using dorv::testing::httpCall;

constexpr int64_t kStart = 1'700'000'000;

class PairingPage : public ::testing::Test {
 protected:
  PairingPage() : server_(options()) { std::tie(account_, apiToken_) = server_.account("erin"); }

  HubOptions options() {
    HubOptions o;
    o.pairingLifetime = std::chrono::minutes(10);
    o.unixTime = [this] { return now_.load(); };
    return o;
  }

  struct Started {
    std::string code, poll;
  };
  Started start(const std::string& name) {
    json body = {{"hw", "hw-1"}, {"name", name}, {"os", "windows/amd64"}};
    auto r = httpCall(server_.port(), "POST", "/v1/pair/start", body.dump());
    EXPECT_EQ(r.status, 201);
    json j = json::parse(r.body, nullptr, false);
    return {j.value("code", ""), j.value("poll", "")};
  }
  HttpReply poll(const Started& s) { return httpCall(server_.port(), "GET", "/v1/pair/poll?poll=" + s.poll); }

  // Opens the link and signs in; the page that offers the decision.
  HttpReply signIn(Browser& b, const std::string& code) {
    auto login = b.open(code);
    EXPECT_EQ(login.status, 200);
    auto done = b.post("/pair/signin", {{"code", code}, {"token", apiToken_}, {"csrf", csrfOf(login.body)}});
    EXPECT_EQ(done.status, 303);
    EXPECT_EQ(done.header("Location"), "/pair?code=" + code);
    return b.open(code);
  }

  HttpReply decide(Browser& b, const std::string& code, const std::string& action, const std::string& csrf) {
    return b.post("/pair/decide", {{"code", code}, {"action", action}, {"csrf", csrf}});
  }

  timing::ScopedManualClock clock_;  // the rate limit's window
  std::atomic<int64_t> now_{kStart};
  ServerFixture server_;
  Account account_;
  std::string apiToken_;
};

TEST_F(PairingPage, SignInAndConfirmOnce) {
  auto s = start(R"n(<b onclick="x()">Lab & "PC"</b>)n");
  Browser b{server_.port()};
  auto login = b.open(s.code);
  ASSERT_EQ(login.status, 200);
  EXPECT_NE(login.body.find(s.code), std::string::npos);
  EXPECT_EQ(login.header("X-Frame-Options"), "DENY");
  EXPECT_NE(b.cookie.find("dorv_pair="), std::string::npos);

  auto wrong = b.post("/pair/signin", {{"code", s.code}, {"token", "dat_wrong"}, {"csrf", csrfOf(login.body)}});
  EXPECT_EQ(wrong.status, 401);
  EXPECT_NE(wrong.body.find("not accepted"), std::string::npos);

  auto page = signIn(b, s.code);
  ASSERT_EQ(page.status, 200);
  // The computer's name is shown as text, never as markup.
  EXPECT_EQ(page.body.find("<b onclick"), std::string::npos);
  EXPECT_NE(page.body.find("&lt;b onclick=&quot;x()&quot;&gt;Lab &amp; &quot;PC&quot;&lt;/b&gt;"), std::string::npos);
  EXPECT_NE(page.body.find("windows/amd64"), std::string::npos);
  EXPECT_NE(page.body.find("erin"), std::string::npos);
  EXPECT_EQ(poll(s).status, 202);

  auto confirmed = decide(b, s.code, "confirm", csrfOf(page.body));
  EXPECT_EQ(confirmed.status, 200) << confirmed.body;
  auto paired = poll(s);
  ASSERT_EQ(paired.status, 200);
  EXPECT_EQ(json::parse(paired.body).value("account", ""), "erin");
  // The code is spent: neither the form nor the page takes it again.
  EXPECT_NE(decide(b, s.code, "confirm", csrfOf(page.body)).status, 200);
  EXPECT_NE(b.open(s.code).status, 200);
}

TEST_F(PairingPage, FormsFromElsewhereAreRefused) {
  auto s = start("PC");
  Browser b{server_.port()};
  auto page = signIn(b, s.code);
  std::string csrf = csrfOf(page.body);
  ASSERT_FALSE(csrf.empty());
  Browser stranger{server_.port()};  // a session of its own, not signed in
  Browser nobody{server_.port()};    // no session at all
  struct Case {
    const char* what;
    Browser* browser;
    std::string csrf;
  } cases[] = {
      {"no token", &b, ""},
      {"another token", &b, std::string(32, '0')},
      {"a session that is not signed in", &stranger, csrfOf(stranger.open(s.code).body)},
      {"no cookie", &nobody, csrf},
  };
  for (auto& c : cases) {
    EXPECT_EQ(decide(*c.browser, s.code, "confirm", c.csrf).status, 403) << c.what;
  }
  EXPECT_EQ(decide(b, s.code, "maybe", csrf).status, 400);
  EXPECT_EQ(poll(s).status, 202);
}

TEST_F(PairingPage, RefusalAndExpiryEndTheWait) {
  auto refused = start("PC-R");
  Browser b{server_.port()};
  auto page = signIn(b, refused.code);
  EXPECT_EQ(decide(b, refused.code, "refuse", csrfOf(page.body)).status, 200);
  auto polled = poll(refused);
  EXPECT_EQ(polled.status, 410);
  EXPECT_EQ(json::parse(polled.body).value("error", ""), "PAIRING_REFUSED");
  EXPECT_EQ(decide(b, refused.code, "confirm", csrfOf(page.body)).status, 409);

  auto late = start("PC-L");
  page = b.open(late.code);
  ASSERT_EQ(page.status, 200);
  now_ += 10 * 60;
  EXPECT_EQ(b.open(late.code).status, 410);
  EXPECT_EQ(decide(b, late.code, "confirm", csrfOf(page.body)).status, 410);
  polled = poll(late);
  EXPECT_EQ(polled.status, 410);
  EXPECT_EQ(json::parse(polled.body).value("error", ""), "PAIRING_EXPIRED");
}

TEST_F(PairingPage, GuessingIsLimitedPerAddress) {
  auto s = start("PC");
  Browser b{server_.port()};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(b.open("GUESS" + std::to_string(i)).status, 404);
  // Even the right code waits now, and so do sign-ins.
  auto blocked = b.open(s.code);
  EXPECT_EQ(blocked.status, 429);
  EXPECT_FALSE(blocked.header("Retry-After").empty());
  EXPECT_EQ(b.post("/pair/signin", {{"code", s.code}, {"token", apiToken_}}).status, 429);
  clock_->advance(std::chrono::minutes(10));
  EXPECT_EQ(b.open(s.code).status, 200);

  // Wrong tokens count as well.
  auto login = b.open(s.code);
  for (int i = 0; i < 10; ++i) {
    b.post("/pair/signin", {{"code", s.code}, {"token", "dat_" + std::to_string(i)}, {"csrf", csrfOf(login.body)}});
  }
  EXPECT_EQ(b.open(s.code).status, 429);
}

int pairingRows(const std::string& path) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT count(*) FROM pairings", -1, &st, nullptr);
  int n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int(st, 0) : -1;
  sqlite3_finalize(st);
  sqlite3_close(db);
  return n;
}

TEST_F(PairingPage, BadInputIsRefusedAndNothingIsStored) {
  struct Case {
    const char* what;
    std::string body;
    int status;
  } cases[] = {
      {"not JSON", "{not json", 400},
      {"not an object", "[]", 400},
      {"no name", R"({"hw":"h","os":"windows/amd64"})", 400},
      {"a name that is not text", R"({"name":5})", 400},
      {"an endless name", json{{"name", std::string(300, 'n')}}.dump(), 400},
      {"a huge body", json{{"name", std::string((1 << 20) + 1024, 'n')}}.dump(), 413},
  };
  for (const auto& c : cases) {
    for (const char* path : {"/v1/pair/start", "/v1/anon/register"}) {
      EXPECT_EQ(httpCall(server_.port(), "POST", path, c.body).status, c.status) << c.what << " " << path;
    }
  }
  EXPECT_EQ(pairingRows(server_.storePath()), 0);
  EXPECT_EQ(server_.store().machines("").value().size(), 0u);

  Browser b{server_.port()};
  EXPECT_EQ(b.call("GET", "/pair").status, 400);
  EXPECT_EQ(b.call("POST", "/pair/decide", "%%%&&==").status, 403);
  EXPECT_EQ(b.call("POST", "/pair/signin", std::string(100, '&')).status, 403);
}

}  // namespace
}  // namespace dorv::server::testing
