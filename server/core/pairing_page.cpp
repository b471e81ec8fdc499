/*
 * Serves the browser side of pairing: a GET shows a sign-in form or a confirm form, and two POST
 * handlers take what those forms send. Signing in swaps an API token for a session bound to an
 * account and redirects back to the GET, which then offers the decision; deciding writes it to the
 * store. The three handlers share one object holding the sessions and the failure limiter. Each
 * handler asks the limiter first, and both POST handlers check the form against its session before
 * they touch the store.
 */
#include "server/core/pairing_page.h"

#include <fmt/core.h>

#include <chrono>
#include <map>
#include <memory>

#include "base/bytes.h"
#include "base/crypto.h"
#include "base/log.h"
#include "base/url.h"
#include "server/core/attempt_limiter.h"
#include "server/core/html.h"

namespace dorv::server {

using net::server::Request;
using net::server::Response;

namespace {

constexpr std::string_view kCookie = "dorv_pair";
// Used twice: as the life of a server-side session and, in seconds, as the cookie's Max-Age.
constexpr auto kSessionLifetime = std::chrono::hours(1);
// Enough for a person who mistypes; far too few to guess an eight-character code.
constexpr size_t kAllowedFailures = 10;
constexpr auto kFailureWindow = std::chrono::minutes(10);
// Every visit makes a session; beyond this many live ones new visitors wait.
constexpr size_t kMaxSessions = 10000;

// One visitor's state, held in memory only, so a restart of the server drops every session and
// visitors sign in again.
struct Session {
  // Written into both forms as a hidden field and compared when they are posted.
  std::string csrf;
  std::string account;  // id; empty until signed in
  std::string accountName;
  // Set when the session is made; later use does not move it.
  timing::TimePoint expires;
};

// Wraps a body in the common page. The title is escaped here but the body is inserted as it is, so
// callers must escape whatever they put into it. Braces in the style rules are doubled because fmt
// reads single ones as placeholders.
Response page(int status, std::string_view title, const std::string& body) {
  Response r;
  r.status = status;
  r.contentType = "text/html; charset=utf-8";
  r.body = fmt::format(
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<title>{0} · DORV</title><style>"
      "body{{font-family:sans-serif;max-width:32rem;margin:3rem auto;padding:0 1rem;color:#222}}"
      ".code{{font:bold 2rem monospace;letter-spacing:.2rem}}dt{{color:#666}}dd{{margin:0 0 .6rem}}"
      "button,input{{font-size:1rem;padding:.4rem .8rem;margin:.2rem 0}}"
      "</style></head><body><h1>{0}</h1>\n{1}</body></html>\n",
      htmlEscape(title), body);
  // The confirmation must not be framed by another site, cached or leak its code onwards.
  r.headers = {{"Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; frame-ancestors 'none'"},
               {"X-Frame-Options", "DENY"},
               {"Cache-Control", "no-store"},
               {"Referrer-Policy", "no-referrer"}};
  return r;
}

// A page with a single paragraph. The text is escaped here, so callers pass names from outside
// raw; escaping them first would show the entities to the reader.
Response message(int status, std::string_view title, std::string_view text) {
  return page(status, title, "<p>" + htmlEscape(text) + "</p>\n");
}

class PairingPage {
 public:
  explicit PairingPage(Hub& hub) : hub_(hub), limiter_(kAllowedFailures, kFailureWindow) {}

  Task<Response> show(Request& r) {
    std::string address = clientAddress(r);
    if (!limiter_.allowed(address)) co_return tooMany();
    std::string code = r.query("code");
    if (code.empty()) co_return message(400, "No code", "The link has no pairing code. Open the link the computer shows.");
    auto [id, session] = sessionOf(r);
    if (!session) co_return message(503, "Busy", "Too many visitors at once; try again in a while.");
    // This also finds pairings that are decided or expired. The two page builders test for that
    // and answer with stale() in place of a form.
    auto pairing = hub_.store().pairingByCode(code);
    if (!pairing) co_return unknownCode(pairing.error(), address);
    Response answer = session->account.empty() ? signInPage(*pairing, *session, "")
                                               : confirmPage(*pairing, *session);
    addCookie(answer, id);
    co_return answer;
  }

  // Checks run in a fixed order: limiter, form token, pairing code, personal token. Both a wrong
  // code and a wrong personal token count against the address.
  Task<Response> signIn(Request& r) {
    std::string address = clientAddress(r);
    if (!limiter_.allowed(address)) co_return tooMany();
    auto form = parseForm(r.body);
    Session* session = checkedSession(r, form);
    if (!session) co_return forged();
    const std::string& code = form["code"];
    auto pairing = hub_.store().pairingByCode(code);
    if (!pairing) co_return unknownCode(pairing.error(), address);
    // An empty token skips the store and is treated as one that was not found, so it counts as a
    // failed attempt too.
    auto account = form["token"].empty() ? Result<Account>(kNotFound)
                                         : hub_.store().accountForApiToken(form["token"]);
    if (!account) {
      // A failing database is not the visitor's mistake: it gives a 500 and is kept out of the
      // failure count.
      if (!account.error().is(kNotFound)) co_return internalError("sign-in", account.error());
      limiter_.failed(address);
      co_return signInPage(*pairing, *session, "This token is not accepted.", 401);
    }
    // A new session id on sign-in: an id planted before it is worth nothing after.
    std::string oldId = cookie(r, kCookie);
    // The replacement gets its own form token and a full new lifetime. It is built apart from the
    // map, because the erase below ends the life of what `session` points to. One entry goes and
    // one comes, so signing in does not raise the number of sessions.
    Session signedIn{randomHex(16), account->id, account->name, timing::now() + kSessionLifetime};
    sessions_.erase(oldId);
    std::string id = randomHex(16);
    sessions_[id] = signedIn;
    Response answer;
    // With 303 the browser follows with a GET, so reloading the confirm page does not post the
    // personal token again.
    answer.status = 303;
    answer.headers = {{"Location", "/pair?code=" + queryEscape(code)}};
    addCookie(answer, id);
    co_return answer;
  }

  // Refusing needs a signed-in session just as confirming does; a session without an account gets
  // the same answer as a bad form.
  Task<Response> decide(Request& r) {
    std::string address = clientAddress(r);
    if (!limiter_.allowed(address)) co_return tooMany();
    auto form = parseForm(r.body);
    Session* session = checkedSession(r, form);
    if (!session || session->account.empty()) co_return forged();
    const std::string& code = form["code"];
    const std::string& action = form["action"];
    if (action != "confirm" && action != "refuse") co_return message(400, "Bad request", "Choose confirm or refuse.");
    // Read before the update for two reasons: it tells an unknown code from one that can no longer
    // be decided, and it supplies the computer's name for the answer.
    auto pairing = hub_.store().pairingByCode(code);
    if (!pairing) co_return unknownCode(pairing.error(), address);
    int64_t now = hub_.options().unixTime();
    Error err = action == "confirm" ? hub_.store().confirmPairing(code, session->account, now)
                                    : hub_.store().refusePairing(code, now);
    if (err) {
      // The code was found just above, so kNotFound from the update means that the pairing was
      // already confirmed, already refused or has expired; stale() says which.
      if (!err.is(kNotFound)) co_return internalError("pairing decision", err);
      co_return stale(*pairing);
    }
    log::info(action == "confirm" ? "pairing confirmed" : "pairing refused",
              {{"code", code}, {"account", session->account}});
    if (action == "refuse") {
      co_return message(200, "Refused", "The computer “" + pairing->name + "” was not added.");
    }
    co_return message(200, "Confirmed",
                      "The computer “" + pairing->name + "” is added to the account " +
                          session->accountName + ". It connects within a few seconds.");
  }

 private:
  // The session the cookie names, made anew when there is none; null when too many live.
  std::pair<std::string, Session*> sessionOf(const Request& r) {
    auto now = timing::now();
    std::string id = cookie(r, kCookie);
    // An expired entry counts as no session. A live one is returned with its expiry unchanged.
    if (auto it = sessions_.find(id); it != sessions_.end() && it->second.expires > now) {
      return {id, &it->second};
    }
    // Sweeping before the count means that only live sessions fill the limit. It runs only when a
    // new session is needed, as it walks the whole map.
    std::erase_if(sessions_, [now](const auto& entry) { return entry.second.expires <= now; });
    if (sessions_.size() >= kMaxSessions) return {"", nullptr};
    id = randomHex(16);
    // The returned pointer stays good while other sessions are added, since std::map does not move
    // its elements; it ends when this entry is erased.
    Session& s = sessions_[id];
    s = Session{randomHex(16), "", "", now + kSessionLifetime};
    return {id, &s};
  }

  // The live session of a form post whose token matches it; null for anything else.
  Session* checkedSession(const Request& r, std::map<std::string, std::string>& form) {
    auto it = sessions_.find(cookie(r, kCookie));
    if (it == sessions_.end() || it->second.expires <= timing::now()) return nullptr;
    // Indexing adds an empty value when the field is absent, which the next line rejects.
    const std::string& sent = form["csrf"];
    if (sent.empty() || !constantTimeEqual(asBytes(sent), asBytes(it->second.csrf))) return nullptr;
    return &it->second;
  }

  void addCookie(Response& r, const std::string& id) const {
    // Browsers generally refuse or withhold Secure cookies over plain http, so the attribute is
    // set only when the public URL starts with "https:".
    std::string secure = hub_.options().publicUrl.rfind("https:", 0) == 0 ? "; Secure" : "";
    // The path covers "/pair" and the two form targets below it. Lax still sends the cookie when a
    // person follows the pairing link from elsewhere, but not with a POST from another site.
    r.headers.emplace_back("Set-Cookie", fmt::format("{}={}; Path=/pair; HttpOnly; SameSite=Lax; Max-Age={}{}",
                                                     kCookie, id, std::chrono::seconds(kSessionLifetime).count(),
                                                     secure));
  }

  // Only a code that does not exist counts as a failed attempt; a store error becomes a 500
  // without touching the limiter.
  Response unknownCode(const Error& err, const std::string& address) {
    if (!err.is(kNotFound)) return internalError("pairing lookup", err);
    limiter_.failed(address);
    return message(404, "Unknown code", "There is no pairing with this code. Check the code the computer shows.");
  }

  // For pairings that can no longer be decided: whatever is neither confirmed nor refused is
  // reported as expired, so callers must have ruled out an open one.
  Response stale(const PairingInfo& p) {
    if (p.confirmed) return message(409, "Already confirmed", "This code was already confirmed.");
    if (p.refused) return message(409, "Refused", "This code was refused.");
    return message(410, "Code expired", "This code has expired. The computer shows a new one.");
  }

  Response signInPage(const PairingInfo& p, const Session& s, std::string_view problem, int status = 200) {
    // A pairing is over from the very second in `expires`, the same limit the store's updates
    // apply with "expires > now".
    if (p.confirmed || p.refused || p.expires <= hub_.options().unixTime()) return stale(p);
    std::string body = fmt::format(
        "<p>A computer asks to join your account with the code</p><p class=\"code\" id=\"code\">{0}</p>\n"
        "{1}<form method=\"post\" action=\"/pair/signin\">"
        "<input type=\"hidden\" name=\"code\" value=\"{0}\"><input type=\"hidden\" name=\"csrf\" value=\"{2}\">"
        "<label>Personal token<br><input type=\"password\" name=\"token\" id=\"token\" autocomplete=\"off\" required></label><br>"
        "<button type=\"submit\" id=\"signin\">Sign in</button></form>\n",
        htmlEscape(p.code), problem.empty() ? "" : "<p role=\"alert\">" + htmlEscape(problem) + "</p>\n",
        htmlEscape(s.csrf));
    return page(status, "Sign in to pair a computer", body);
  }

  // Name and system were stored when the pairing began and are escaped like all other values here.
  // The account name lets the person see which account the computer would join.
  Response confirmPage(const PairingInfo& p, const Session& s) {
    if (p.confirmed || p.refused || p.expires <= hub_.options().unixTime()) return stale(p);
    std::string body = fmt::format(
        "<p>Check that the computer shows the same code.</p><p class=\"code\" id=\"code\">{0}</p>\n"
        "<dl><dt>Computer</dt><dd id=\"name\">{1}</dd><dt>System</dt><dd id=\"os\">{2}</dd>"
        "<dt>Account</dt><dd id=\"account\">{3}</dd></dl>\n"
        "<form method=\"post\" action=\"/pair/decide\">"
        "<input type=\"hidden\" name=\"code\" value=\"{0}\"><input type=\"hidden\" name=\"csrf\" value=\"{4}\">"
        "<button type=\"submit\" name=\"action\" value=\"confirm\" id=\"confirm\">Connect this computer</button> "
        "<button type=\"submit\" name=\"action\" value=\"refuse\" id=\"refuse\">Refuse</button></form>\n",
        htmlEscape(p.code), htmlEscape(p.name), htmlEscape(p.os), htmlEscape(s.accountName), htmlEscape(s.csrf));
    return page(200, "Pair a computer", body);
  }

  static Response tooMany() {
    Response r = message(429, "Too many attempts", "Too many wrong codes or tokens from this address; try again later.");
    // Ten minutes give "600"; the header takes whole seconds.
    r.headers.emplace_back("Retry-After", std::to_string(std::chrono::seconds(kFailureWindow).count()));
    return r;
  }

  static Response forged() {
    return message(403, "Page expired", "This form is no longer valid. Open the pairing link again.");
  }

  // The cause goes to the log only; the browser gets a general text.
  static Response internalError(std::string_view what, const Error& err) {
    log::error(what, {{"err", err}});
    return message(500, "Server error", "The server could not do this now; try again.");
  }

  // Held by reference: the hub must outlive the routes that use this page.
  Hub& hub_;
  // One limiter for all three handlers, so wrong codes and wrong tokens from an address add up.
  AttemptLimiter limiter_;
  std::map<std::string, Session> sessions_;  // by cookie value; the server's one executor owns it
};

}  // namespace

// Each route holds a share of the one page object, which keeps the sessions and the limiter alive
// for as long as any of the routes exists.
void addPairingPage(net::server::Router& router, Hub& hub) {
  auto pages = std::make_shared<PairingPage>(hub);
  router.http("GET", "/pair", [pages](Request& r) { return pages->show(r); });
  router.http("POST", "/pair/signin", [pages](Request& r) { return pages->signIn(r); });
  router.http("POST", "/pair/decide", [pages](Request& r) { return pages->decide(r); });
}

}  // namespace dorv::server
