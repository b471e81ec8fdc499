/*
 * Registers the browser client's HTTP calls and its live WebSocket on the router, all working on
 * one shared Client. Signing in by token or by claim opens a session whose id travels in a cookie.
 * Account calls then pass through reading or changing, which turn that cookie into an account
 * before a handler runs, and most handlers hand the work to the Hub and relay its answer. Signing
 * out closes the session first and then wakes the live channels, so they notice it is gone.
 */
#include "server/core/client_api.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>

#include "base/log.h"
#include "server/core/attempt_limiter.h"
#include "server/core/client_claim.h"
#include "server/core/client_live.h"
#include "server/core/client_page.h"
#include "server/core/client_sessions.h"
#include "server/core/client_state.h"
#include "server/core/client_web.h"
#include "server/core/html.h"

namespace dorv::server {

using net::server::Request;
using net::server::Response;
using nlohmann::json;

namespace {

// Enough for a person who mistypes; far too few to guess a token, a claim or a pairing code.
constexpr size_t kClientFailures = 10;
// One limiter serves token sign-in, claims and pairing lookups, so failures from an address add up
// across them: 4 bad tokens, 3 bad claims and 3 unknown codes use up the ten.
constexpr auto kClientFailureWindow = std::chrono::minutes(10);

// A missing key and a value that is no string both read as empty, so callers cannot tell them
// apart from an empty string.
std::string bodyText(const json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only a JSON true counts; a missing key, 1 or "true" reads as false.
bool bodyFlag(const json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_boolean() && it->get<bool>();
}

Response hubAnswer(const Hub::Answer& a) { return clientJson(a.status, a.body); }

// State shared by the routes, each of which holds a shared_ptr to it. The Hub is held by reference
// and must outlive them. `live` starts out null and has to be set before a request can arrive.
struct Client {
  Hub& hub;
  ClientSessions sessions;
  AttemptLimiter limiter{kClientFailures, kClientFailureWindow};
  std::shared_ptr<ClientLive> live;

  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  bool secure() const { return hub.options().publicUrl.rfind("https:", 0) == 0; }

  // Null when the cookie names no session. The pointer refers to an entry of `sessions`, so copy
  // what is needed before the session may be closed.
  const ClientSession* sessionOf(const Request& r) const { return sessions.find(cookie(r, kClientCookie)); }

  // A new session for the account, replacing the one the browser had.
  Response signedIn(const Request& r, const Account& account, std::string machine) {
    // The old id is read from the request's cookie, so one browser does not pile up sessions with
    // each sign-in.
    sessions.close(cookie(r, kClientCookie));
    std::string id = sessions.open(account.id, std::move(machine));
    // Dereferenced unchecked because open has just stored this id. `machine` was moved from above,
    // so the reply reads it from the session.
    const ClientSession& s = *sessions.find(id);
    Response reply = clientJson(200, json{{"account", account.name}, {"csrf", s.csrf}, {"machine", s.machine}});
    reply.headers.emplace_back("Set-Cookie", clientCookie(id, secure()));
    return reply;
  }

  // The limiter is asked before the body is read or the store queried. A wrong origin or an
  // unreadable body is turned away without counting as a failed attempt.
  Task<Response> signIn(Request& r) {
    const std::string address = clientAddress(r);
    if (!limiter.allowed(address)) co_return clientError(429, "too many attempts");
    if (!sameOrigin(r)) co_return clientError(403, "wrong origin");
    auto body = readJsonBody(r);
    if (body.refusal) co_return std::move(*body.refusal);
    const std::string token = bodyText(body.value, "token");
    // An empty token takes the not-found path without a store lookup, and so still counts as a
    // failure.
    auto account = token.empty() ? Result<Account>(kNotFound) : hub.store().accountForApiToken(token);
    if (!account) {
      // A store error says nothing about the token, so it answers 500 and does not use up an
      // attempt.
      if (!account.error().is(kNotFound)) co_return internal("sign-in", account.error());
      limiter.failed(address);
      co_return clientError(401, "token not accepted");
    }
    log::info("client signed in", {{"account", account->id}, {"by", "token"}});
    co_return signedIn(r, *account, "");
  }

  // Follows the steps of signIn, but the proof is a claim made for one machine, whose id is then
  // kept in the session. Only kClaimRefused counts as a failed attempt; other errors answer 500.
  Task<Response> claim(Request& r) {
    const std::string address = clientAddress(r);
    if (!limiter.allowed(address)) co_return clientError(429, "too many attempts");
    if (!sameOrigin(r)) co_return clientError(403, "wrong origin");
    auto body = readJsonBody(r);
    if (body.refusal) co_return std::move(*body.refusal);
    const std::string machine = bodyText(body.value, "machine");
    auto account = checkClaim(hub, machine, bodyText(body.value, "claim"));
    if (!account) {
      if (!account.error().is(kClaimRefused)) co_return internal("claim", account.error());
      limiter.failed(address);
      co_return clientError(401, "claim not accepted");
    }
    log::info("client signed in", {{"account", account->id}, {"by", "claim"}, {"machine", machine}});
    co_return signedIn(r, *account, machine);
  }

  // Without a session there is nothing to protect with the CSRF token, so the call still succeeds
  // and the cookie is replaced with an empty one.
  Task<Response> signOut(Request& r) {
    const ClientSession* s = sessionOf(r);
    if (s && !csrfMatches(r, *s)) co_return clientError(403, "missing or wrong CSRF token");
    // Must come before wakeAll: a live channel woken earlier would still find its session and
    // carry on. `s` is not to be used after this.
    sessions.close(cookie(r, kClientCookie));
    live->wakeAll();  // an open live channel of that session ends
    Response reply = clientJson(200, json::object());
    reply.headers.emplace_back("Set-Cookie", clientCookie("", secure()));
    co_return reply;
  }

  // Hands the page its CSRF token again from the cookie alone. The account name comes from the
  // store on each call, not from the session.
  Task<Response> session(Request& r) {
    const ClientSession* s = sessionOf(r);
    if (!s) co_return clientError(401, "not signed in");
    auto account = hub.store().account(s->account);
    if (!account) co_return clientError(401, "not signed in");
    co_return clientJson(200, json{{"account", account->name}, {"csrf", s->csrf}, {"machine", s->machine}});
  }

  using Read = std::function<Task<Response>(const Account&, Request&)>;
  using Change = std::function<Task<Response>(const Account&, const json&)>;

  // A read of a signed-in session.
  Task<Response> reading(Request& r, const Read& handle) {
    // The session holds only the account's id, so the account is looked up on each request; if
    // that lookup fails, the caller gets 401 even though the session exists.
    const ClientSession* s = sessionOf(r);
    auto account = s ? hub.store().account(s->account) : Result<Account>(kNotFound);
    if (!account) co_return clientError(401, "not signed in");
    co_return co_await handle(*account, r);
  }

  // A change: a signed-in session, the page's own origin, its anti-forgery token and a JSON
  // object, each checked before anything is done.
  Task<Response> changing(Request& r, const Change& handle) {
    const ClientSession* s = sessionOf(r);
    auto account = s ? hub.store().account(s->account) : Result<Account>(kNotFound);
    if (!account) co_return clientError(401, "not signed in");
    // `s` cannot be null here, because without a session the account lookup above already ended in
    // 401.
    if (!sameOrigin(r) || !csrfMatches(r, *s)) co_return clientError(403, "missing or wrong CSRF token");
    auto body = readJsonBody(r);
    if (body.refusal) co_return std::move(*body.refusal);
    co_return co_await handle(*account, body.value);
  }

  // Lookups are limited even for signed-in accounts, and only an unknown code counts as a failure.
  Task<Response> pairing(const Account&, Request& r) {
    const std::string address = clientAddress(r);
    if (!limiter.allowed(address)) co_return clientError(429, "too many attempts");
    auto p = hub.store().pairingByCode(r.query("code"));
    if (!p) {
      if (!p.error().is(kNotFound)) co_return internal("pairing lookup", p.error());
      limiter.failed(address);
      co_return clientError(404, "unknown code");
    }
    // The expiry second itself counts as expired: with expires 1000, a code is still waiting at
    // 999 and expired at 1000. A decision outranks expiry, so a code confirmed in time keeps
    // reading "confirmed" afterwards.
    const bool expired = p->expires <= hub.options().unixTime();
    const char* state = p->confirmed ? "confirmed" : p->refused ? "refused" : expired ? "expired" : "waiting";
    co_return clientJson(200, json{{"code", p->code}, {"name", p->name}, {"os", p->os}, {"state", state}});
  }

  // The action is checked first, so below it anything but "confirm" means "refuse". Confirming
  // ties the code to this account; refusing passes no account.
  Task<Response> decide(const Account& account, const json& body) {
    const std::string code = bodyText(body, "code"), action = bodyText(body, "action");
    if (action != "confirm" && action != "refuse") co_return clientError(400, "choose confirm or refuse");
    const int64_t now = hub.options().unixTime();
    Error err = action == "confirm" ? hub.store().confirmPairing(code, account.id, now)
                                    : hub.store().refusePairing(code, now);
    if (err) {
      // The store reports an unknown, expired or already decided code alike as kNotFound, hence
      // one 409 for all three.
      if (!err.is(kNotFound)) co_return internal("pairing decision", err);
      co_return clientError(409, "this code is unknown, expired or already decided");
    }
    log::info(action == "confirm" ? "pairing confirmed" : "pairing refused", {{"code", code}, {"account", account.id}});
    co_return clientJson(200, json{{"state", action == "confirm" ? "confirmed" : "refused"}});
  }

  // The details go to the log only; the browser sees a fixed text.
  static Response internal(std::string_view what, const Error& err) {
    log::error(what, {{"err", err}});
    return clientError(500, "internal error");
  }
};

// Wraps each handler so that it runs only after the checks of reading or changing. Both are
// coroutines that take the handler by reference, so the closure owning it must live until the task
// has ended.
void addAccountCalls(net::server::Router& router, const std::shared_ptr<Client>& c) {
  Hub& hub = c->hub;
  auto read = [c](Client::Read handle) {
    return [c, handle = std::move(handle)](Request& r) { return c->reading(r, handle); };
  };
  auto change = [c](Client::Change handle) {
    return [c, handle = std::move(handle)](Request& r) { return c->changing(r, handle); };
  };
  // Capturing `hub` by reference binds to the Hub itself, not to the local name, so it stays valid
  // after this function returns.
  router.http("GET", "/client/api/state", read([&hub](const Account& a, Request&) -> Task<Response> {
    co_return clientJson(200, clientStateJson(hub, a));
  }));
  router.http("POST", "/client/api/share", change([&hub](const Account& a, const json& b) -> Task<Response> {
    // A missing or mistyped "on" reads as false and so orders sharing off.
    Hub::ShareOrder order{.machine = bodyText(b, "machine"), .busid = bodyText(b, "busid"), .port = bodyText(b, "port"),
                          .on = bodyFlag(b, "on"), .special = bodyFlag(b, "special")};
    co_return hubAnswer(co_await hub.share(a, std::move(order)));
  }));
  router.http("POST", "/client/api/connect", change([&hub](const Account& a, const json& b) -> Task<Response> {
    co_return hubAnswer(co_await hub.connect(a, bodyText(b, "busid"), bodyText(b, "machine"), bodyText(b, "target")));
  }));
  router.http("POST", "/client/api/disconnect", change([&hub](const Account& a, const json& b) -> Task<Response> {
    co_return hubAnswer(co_await hub.disconnectSession(a, bodyText(b, "session")));
  }));
  router.http("POST", "/client/api/files/open", change([&hub](const Account& a, const json& b) -> Task<Response> {
    co_return hubAnswer(co_await hub.openFiles(a, bodyText(b, "busid"), bodyText(b, "machine"), bodyText(b, "target")));
  }));
  for (auto [path, op] : {std::pair{"/client/api/files/list", "list"}, {"/client/api/files/copy", "get"}}) {
    // `op` is copied into a string owned by the closure, as the loop variable is gone when a
    // request comes. The copy route sends the hub the operation "get".
    router.http("POST", path, change([&hub, op = std::string(op)](const Account& a, const json& b) -> Task<Response> {
      co_return hubAnswer(co_await hub.filesRequest(a, bodyText(b, "session"), op, bodyText(b, "path")));
    }));
  }
  router.http("GET", "/client/api/files/jobs", read([&hub](const Account& a, Request& r) -> Task<Response> {
    // A GET carries its session in the query rather than in a JSON body; a status request needs no
    // path.
    co_return hubAnswer(co_await hub.filesRequest(a, r.query("session"), "status", ""));
  }));
  router.http("POST", "/client/api/settings", change([&hub](const Account& a, const json& b) -> Task<Response> {
    // The body is passed on whole, since the keys it contains are themselves the change.
    co_return hubAnswer(co_await hub.changeSettings(a, b));
  }));
  router.http("GET", "/client/api/pair", read([c](const Account& a, Request& r) { return c->pairing(a, r); }));
  router.http("POST", "/client/api/pair", change([c](const Account& a, const json& b) { return c->decide(a, b); }));
}

}  // namespace

void addClientRoutes(net::server::Router& router, Hub& hub) {
  auto c = std::make_shared<Client>(hub);
  // Set before any route is registered, because signOut and the live route use it without a null
  // check.
  c->live = ClientLive::make(hub);
  addClientPage(router);
  router.http("POST", "/client/api/signin", [c](Request& r) { return c->signIn(r); });
  router.http("POST", "/client/api/claim", [c](Request& r) { return c->claim(r); });
  router.http("POST", "/client/api/signout", [c](Request& r) { return c->signOut(r); });
  router.http("GET", "/client/api/session", [c](Request& r) { return c->session(r); });
  addAccountCalls(router, c);
  router.websocket("/client/live", [c](Request& r, net::server::Upgrade& up) -> Task<void> {
    // Both refusals come before accept, while the request can still be answered with a plain HTTP
    // status.
    if (!sameOrigin(r)) {
      up.refuse(clientError(403, "wrong origin"));
      co_return;
    }
    const std::string id = cookie(r, kClientCookie);
    const ClientSession* s = c->sessions.find(id);
    if (!s) {
      up.refuse(clientError(401, "not signed in"));
      co_return;
    }
    // Copied before the first co_await: a sign-out may close the session while this coroutine is
    // suspended, and `s` would then dangle.
    const std::string account = s->account;
    auto ws = co_await up.accept();
    if (!ws) co_return;
    // Named: g++ 12 destroys a temporary callable in a co_await expression twice.
    std::function<bool()> stillSignedIn = [c, id] { return c->sessions.find(id) != nullptr; };
    // The predicate looks the id up anew on each call instead of keeping the pointer, which is how
    // a channel woken by signOut learns that its session has ended.
    co_await c->live->serve(*ws, account, std::move(stillSignedIn));
  });
}

}  // namespace dorv::server
