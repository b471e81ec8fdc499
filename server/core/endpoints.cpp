/*
 * Maps the server's HTTP and WebSocket routes onto the hub, its store, the releases and the
 * updates. A handler first settles who is calling: agents by machine token through machineOf,
 * account calls by personal token through forAccount, the relay by ticket. It then takes its
 * arguments from path, query or JSON body and turns the result into a status and a JSON text.
 * WebSocket handlers refuse before they accept, because an HTTP status can't be sent once the
 * connection is upgraded. The handlers keep references and pointers to the hub, releases and
 * updates, which must live as long as the routes are served.
 */
#include "server/core/endpoints.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>

#include "base/log.h"
#include "base/json.h"
#include "base/strings.h"
#include "server/core/client_api.h"
#include "server/core/pairing_page.h"

namespace dorv::server {

using net::server::Request;
using net::server::Response;
using net::server::Upgrade;
using nlohmann::json;

namespace {

// 1 << 20 is 1,048,576 bytes, set on an agent's control connection as soon as it is accepted.
constexpr size_t kControlMessageLimit = 1 << 20;
// Stream messages carry USB/IP traffic; agents send at most 1 MiB per message.
constexpr size_t kStreamMessageLimit = 1 << 20;

// The code is either a constant such as "PAIRING_EXPIRED" or a short English text. Callers here
// pass fixed literals, so dump() can't meet invalid UTF-8, on which it would throw.
Response jsonError(int status, const std::string& code) {
  return Response::json(status, json{{"error", code}}.dump());
}

// Keys match without regard to case, and a match that is no string is passed over. Keys are
// visited in sorted order, so {"name": "b", "Name": "a"} gives "a", as capitals sort first. A
// missing field and an empty one both come back as "", which callers can't tell apart.
std::string textOf(const json& object, std::string_view key) {
  if (!object.is_object()) return {};
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (equalFold(it.key(), key) && it->is_string()) return it->get<std::string>();
  }
  return {};
}

// Only a JSON boolean counts: {"on": "true"} and {"on": 1} give false, just like a missing key.
// For callers that switch something, leaving out "on" therefore means off.
bool boolOf(const json& object, std::string_view key) {
  if (!object.is_object()) return false;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (equalFold(it.key(), key) && it->is_boolean()) return it->get<bool>();
  }
  return false;
}

// 401 for a token the store does not know. A store that fails answers 500, the agent's
// ordinary back-off, not the long wait of a refused token.
int refusal(const Error& lookup, std::string_view what) {
  if (lookup.is(kNotFound)) return 401;
  // Only failures of the store itself are logged as errors; an unknown token has already returned
  // above.
  log::error("token check", {{"kind", what}, {"err", lookup}});
  return 500;
}

// The machine behind a bearer machine token: 410 when removed.
Result<Machine> machineOf(Hub& hub, const Request& r, int* status) {
  // A request without a token counts as an unknown token and never reaches the store. `status` is
  // written only on failure, so callers may read it only when the result holds no machine.
  std::string token = r.bearerToken();
  auto machine = token.empty() ? Result<Machine>(kNotFound) : hub.store().machineByToken(token);
  if (!machine) {
    *status = refusal(machine.error(), "machine");
    return machine.error();
  }
  // Checked after the lookup, so that a removed machine gets its own status instead of the 401 of
  // an unknown token.
  if (machine->removed) {
    *status = 410;
    return errorf("machine removed");
  }
  return machine;
}

// Covers the statuses machineOf sets, 401, 410 and 500; a new one there needs a case here, or it
// is sent with the text "internal error".
Response machineRefusal(int status) {
  switch (status) {
    case 410:
      return jsonError(status, "machine removed");
    case 401:
      return jsonError(status, "machine token not accepted");
    default:
      return jsonError(status, "internal error");
  }
}

// A missing token gives kNotFound, the same as one the store does not know, so refusal turns both
// into 401.
Result<Account> accountOf(Hub& hub, const Request& r) {
  std::string token = r.bearerToken();
  if (token.empty()) return kNotFound;
  return hub.store().accountForApiToken(token);
}

struct Registration {
  std::string name, hw, os;
  bool ok = false;
};

// Longer names, hardware ids and OS texts are no computer's: refused before anything is stored.
constexpr size_t kRegistrationFieldLimit = 256;

// `ok` stays false for a body that is no JSON object. The name is required, while hw and os may be
// empty. A name that is no string, such as {"name": 5}, reads as empty and is refused. Sizes count
// bytes, not characters: 256 passes and 257 does not.
Registration readRegistration(const std::string& body) {
  json j = json::parse(body, nullptr, false);
  Registration r;
  if (!j.is_object()) return r;
  r.name = textOf(j, "name");
  r.hw = textOf(j, "hw");
  r.os = textOf(j, "os");
  r.ok = !r.name.empty() && r.name.size() <= kRegistrationFieldLimit &&
         r.hw.size() <= kRegistrationFieldLimit && r.os.size() <= kRegistrationFieldLimit;
  return r;
}

void addAgentRoutes(net::server::Router& router, Hub& hub) {
  router.websocket("/v1/agent", [&hub](Request& r, Upgrade& up) -> Task<void> {
    int status = 0;
    auto machine = machineOf(hub, r, &status);
    if (!machine) {
      up.refuse(machineRefusal(status));
      co_return;
    }
    auto ws = co_await up.accept();
    // A failed accept leaves no socket to answer on, so the handler just ends.
    if (!ws) co_return;
    (*ws)->setReadLimit(kControlMessageLimit);
    co_await hub.serveAgent(std::move(*machine), std::move(*ws));
  });

  router.http("POST", "/v1/agent/unlink", [&hub](Request& r) -> Task<Response> {
    int status = 0;
    auto machine = machineOf(hub, r, &status);
    if (!machine) co_return machineRefusal(status);
    // The store comes first: an agent that reconnects as soon as it is cut off must already be
    // refused by machineOf. If the removal fails, the live connection stays as it is and the
    // caller gets 500.
    if (Error err = hub.store().removeMachine(machine->id)) {
      log::error("unlink", {{"machine", machine->id}, {"err", err}});
      co_return jsonError(500, "internal error");
    }
    log::info("machine unlinked", {{"machine", machine->id}});
    hub.disconnect(machine->id);
    co_return Response::json(200, "{}");
  });
}

void addStreamRoutes(net::server::Router& router, Hub& hub) {
  router.websocket("/v1/stream", [&hub](Request& r, Upgrade& up) -> Task<void> {
    int status = 0;
    auto machine = machineOf(hub, r, &status);
    if (!machine) {
      up.refuse(machineRefusal(status));
      co_return;
    }
    // One route serves both ends of a stream. With "stream" the caller joins as exporter, with
    // only "session" it comes as importer; when both are given, "stream" wins.
    std::string stream = r.query("stream"), session = r.query("session");
    if (!stream.empty()) {
      // The result is an HTTP status to refuse with, or 0 when the machine, stream and token fit
      // together.
      if (int refuse = hub.findExporterStream(machine->id, stream, r.query("token"))) {
        up.refuse(jsonError(refuse, "unknown stream"));
        co_return;
      }
      auto ws = co_await up.accept();
      if (!ws) co_return;
      (*ws)->setReadLimit(kStreamMessageLimit);
      co_await hub.joinExporterStream(stream, std::move(*ws));
      co_return;
    }
    if (session.empty()) {
      up.refuse(jsonError(400, "session or stream required"));
      co_return;
    }
    // The machine id goes along, so the question is whether this machine knows the session, not
    // merely whether it exists.
    if (!hub.sessionKnown(session, machine->id)) {
      up.refuse(jsonError(404, "unknown session"));
      co_return;
    }
    auto ws = co_await up.accept();
    if (!ws) co_return;
    (*ws)->setReadLimit(kStreamMessageLimit);
    co_await hub.serveImporterStream(machine->id, session, std::move(*ws));
  });

  // No machine token is read here; the ticket alone admits the caller. An importer names the
  // stream it opens, while an exporter sends only the ticket and is led to the stream belonging to
  // it.
  router.websocket("/v1/relay", [&hub](Request& r, Upgrade& up) -> Task<void> {
    std::string ticket = r.query("ticket"), stream = r.query("stream");
    if (!hub.options().relay) {
      up.refuse(jsonError(404, "no relay here"));
      co_return;
    }
    if (!stream.empty()) {
      // A stream name of 64 bytes is accepted; one of 65 gets the same 403 as a bad ticket.
      if (!hub.relayTicketValid(ticket) || stream.size() > 64) {
        up.refuse(jsonError(403, "bad ticket"));
        co_return;
      }
      // Asked only after the ticket has passed, so a caller without a valid one doesn't learn
      // which streams exist.
      if (hub.relayStreamTaken(stream)) {
        up.refuse(jsonError(409, "stream exists"));
        co_return;
      }
      auto ws = co_await up.accept();
      if (!ws) co_return;
      (*ws)->setReadLimit(kStreamMessageLimit);
      co_await hub.serveRelayImporter(ticket, stream, std::move(*ws));
      co_return;
    }
    // An empty result means there is no stream to join for this ticket, whatever the reason.
    std::string joined = hub.relayStreamFor(ticket);
    if (joined.empty()) {
      up.refuse(jsonError(403, "bad ticket"));
      co_return;
    }
    auto ws = co_await up.accept();
    if (!ws) co_return;
    (*ws)->setReadLimit(kStreamMessageLimit);
    co_await hub.joinRelayExporter(joined, std::move(*ws));
  });
}

void addPairingRoutes(net::server::Router& router, Hub& hub) {
  router.http("POST", "/v1/anon/register", [&hub](Request& r) -> Task<Response> {
    // With anonymous use switched off the route answers like a page that does not exist.
    if (!hub.options().anonymous) co_return Response::text(404, "404 page not found\n");
    Registration reg = readRegistration(r.body);
    if (!reg.ok) co_return jsonError(400, "name required, and name, hw and os of at most 256 bytes");
    auto issued = hub.store().registerMachine("", reg.name, reg.hw, reg.os);
    if (!issued) co_return jsonError(500, "internal error");
    log::info("machine registered", {{"machine", issued->machine.id}});
    co_return Response::json(201, json{{"token", issued->token}, {"machine", issued->machine.id},
                                       {"name", issued->machine.name}}.dump());
  });

  router.http("POST", "/v1/pair/start", [&hub](Request& r) -> Task<Response> {
    Registration reg = readRegistration(r.body);
    if (!reg.ok) co_return jsonError(400, "name required, and name, hw and os of at most 256 bytes");
    // unixTime() counts seconds, so the lifetime is brought to seconds before it is added: ten
    // minutes become 600. A fraction of a second is dropped.
    auto lifetime = std::chrono::duration_cast<std::chrono::seconds>(hub.options().pairingLifetime);
    auto pairing = hub.store().startPairing(reg.name, reg.hw, reg.os, hub.options().unixTime() + lifetime.count());
    if (!pairing) co_return jsonError(500, "internal error");
    log::info("pairing started", {{"code", pairing->code}, {"name", reg.name}});
    // The path is appended as it stands, so publicUrl must not end in a slash.
    std::string url = hub.options().publicUrl + "/pair?code=" + pairing->code;
    // "code" also goes into the page's address, while "poll" is the separate value the agent later
    // hands to "/v1/pair/poll".
    co_return Response::json(201, json{{"code", pairing->code}, {"poll", pairing->poll},
                                       {"url", url}}.dump());
  });

  router.http("GET", "/v1/pair/poll", [&hub](Request& r) -> Task<Response> {
    auto state = hub.store().pollPairing(r.query("poll"), hub.options().unixTime());
    if (!state) {
      if (state.error().is(kNotFound)) co_return jsonError(404, "unknown poll");
      co_return jsonError(500, "internal error");
    }
    // Only Paired leaves the switch without returning, because the lines below read the issued
    // token and the account. 202 tells the agent to ask again; the two 410 answers end its wait.
    switch (state->kind) {
      case PairState::Pending:
        co_return Response::json(202, "{}");
      case PairState::Expired:
        co_return jsonError(410, "PAIRING_EXPIRED");
      case PairState::Refused:
        // The agent's wait ends as for an expired code; it does not keep polling a dead one.
        co_return jsonError(410, "PAIRING_REFUSED");
      case PairState::Paired:
        break;
    }
    const Issued& issued = state->issued;
    log::info("machine paired", {{"machine", issued.machine.id}});
    co_return Response::json(200, json{{"token", issued.token}, {"machine", issued.machine.id},
                                       {"name", issued.machine.name},
                                       {"account", state->account}}.dump());
  });
}

// An account API route: the personal token is checked before `handle` runs.
using AccountHandler = std::function<Task<Response>(const Account&, Request&)>;
// Wraps a handler in the token check. The account lives in this coroutine's frame, and the handler
// is awaited here rather than its task handed back, so the reference it gets stays valid until it
// has finished.
net::server::HttpHandler forAccount(Hub& hub, AccountHandler handle) {
  return [&hub, handle = std::move(handle)](Request& r) -> Task<Response> {
    auto account = accountOf(hub, r);
    if (!account) {
      int status = refusal(account.error(), "account");
      co_return jsonError(status, status == 401 ? "token not accepted" : "internal error");
    }
    co_return co_await handle(*account, r);
  };
}

// The hub's body is already JSON text and is passed on without being parsed or encoded again.
Response answer(const Hub::Answer& a) { return Response::json(a.status, a.body); }

void addAccountRoutes(net::server::Router& router, Hub& hub) {
  router.http("GET", "/api/me", forAccount(hub, [](const Account& account, Request&) -> Task<Response> {
    co_return Response::json(200, json{{"id", account.id}, {"name", account.name}}.dump());
  }));

  router.http("GET", "/api/state", forAccount(hub, [&hub](const Account& account, Request&) -> Task<Response> {
    co_return Response::json(200, hub.stateJson(account));
  }));

  router.http("POST", "/api/connect", forAccount(hub, [&hub](const Account& account, Request& r) -> Task<Response> {
    json body = json::parse(r.body, nullptr, false);
    // parse is told not to throw; malformed text gives a discarded value, which fails this test
    // along with arrays and plain values. Missing fields are not caught here: they reach the hub
    // as empty strings.
    if (!body.is_object()) co_return jsonError(400, "bad request");
    co_return answer(co_await hub.connect(account, textOf(body, "busid"), textOf(body, "machine"),
                                          textOf(body, "target")));
  }));

  router.http("POST", "/api/share", forAccount(hub, [&hub](const Account& account, Request& r) -> Task<Response> {
    json body = json::parse(r.body, nullptr, false);
    if (!body.is_object()) co_return jsonError(400, "bad request");
    // A body without "on" orders the sharing to stop, and one without "special" leaves that flag
    // false.
    Hub::ShareOrder order{.machine = textOf(body, "machine"), .busid = textOf(body, "busid"),
                          .port = textOf(body, "port"), .on = boolOf(body, "on"),
                          .special = boolOf(body, "special")};
    co_return answer(co_await hub.share(account, std::move(order)));
  }));

  // "/api/diag/<machine>": GET what it sent, POST {"on": bool}; "/api/diag/<machine>/log": POST asks for its log.
  static constexpr std::string_view kDiag = "/api/diag/";
  // The route's path ends in a slash and takes whatever follows it: "/api/diag/m1" leaves "m1".
  // kDiag is static, so the handlers can use it without capturing it.
  router.http("GET", std::string(kDiag), forAccount(hub, [&hub](const Account& account, Request& r) -> Task<Response> {
    co_return answer(hub.diagnosticsOf(account, std::string(std::string_view(r.path).substr(kDiag.size()))));
  }));
  router.http("POST", std::string(kDiag), forAccount(hub, [&hub](const Account& account, Request& r) -> Task<Response> {
    std::string machine(std::string_view(r.path).substr(kDiag.size()));
    // "m1/log" has 6 characters, and cutting the last 4 leaves "m1". This comes before the body is
    // parsed, so asking for the log needs no body.
    if (endsWith(machine, "/log")) co_return answer(co_await hub.askLog(account, machine.substr(0, machine.size() - 4)));
    json body = json::parse(r.body, nullptr, false);
    if (!body.is_object()) co_return jsonError(400, "bad request");
    co_return answer(co_await hub.setDiag(account, machine, boolOf(body, "on")));
  }));

  router.http("POST", "/api/sessions/", forAccount(hub, [&hub](const Account& account, Request& r) -> Task<Response> {
    std::string_view rest = std::string_view(r.path).substr(std::string_view("/api/sessions/").size());
    constexpr std::string_view kSuffix = "/disconnect";
    // "s7/disconnect" ends in the 11 characters of the suffix and leaves "s7". The size test
    // refuses a bare "/disconnect", whose session id would be empty.
    if (!endsWith(rest, kSuffix) || rest.size() == kSuffix.size()) {
      co_return jsonError(404, "not found");
    }
    std::string session(rest.substr(0, rest.size() - kSuffix.size()));
    co_return answer(co_await hub.disconnectSession(account, session));
  }));
}

// Agent releases and their downloads; without a releases folder both are not found.
// File sessions: open one, then list a folder, start a copy and read the jobs through it.
void addFileRoutes(net::server::Router& router, Hub& hub) {
  router.http("POST", "/api/files/", forAccount(hub, [&hub](const Account& account, Request& r) -> Task<Response> {
    json body = json::parse(r.body, nullptr, false);
    if (!body.is_object()) co_return jsonError(400, "bad request");
    std::string_view rest = std::string_view(r.path).substr(std::string_view("/api/files/").size());
    // Opening has no session id yet, so "open" stands alone in the path and is matched before the
    // split at the slash.
    if (rest == "open") {
      co_return answer(co_await hub.openFiles(account, textOf(body, "busid"), textOf(body, "machine"),
                                              textOf(body, "target")));
    }
    // "s7/copy" splits at 2 into "s7" and "copy", which becomes the operation "get". Without a
    // slash the action is empty, and "s7/copy/x" gives "copy/x"; neither matches, so both end in
    // 404.
    const size_t slash = rest.find('/');
    const std::string_view action = slash == std::string_view::npos ? "" : rest.substr(slash + 1);
    // The importer's operations: a folder's listing, and a copy job started.
    const std::string op = action == "list" ? "list" : action == "copy" ? "get" : "";
    // slash == 0 means the session id before it is empty.
    if (op.empty() || slash == 0) co_return jsonError(404, "not found");
    co_return answer(co_await hub.filesRequest(account, std::string(rest.substr(0, slash)), op,
                                               textOf(body, "path")));
  }));

  router.http("GET", "/api/files/", forAccount(hub, [&hub](const Account& account, Request& r) -> Task<Response> {
    std::string_view rest = std::string_view(r.path).substr(std::string_view("/api/files/").size());
    constexpr std::string_view kSuffix = "/jobs";
    // "s7/jobs" leaves "s7"; a bare "/jobs" has no session id and is refused.
    if (!endsWith(rest, kSuffix) || rest.size() == kSuffix.size()) co_return jsonError(404, "not found");
    const std::string noPath;
    co_return answer(co_await hub.filesRequest(account, std::string(rest.substr(0, rest.size() - kSuffix.size())),
                                               "status", noPath));
  }));
}

void addReleaseRoutes(net::server::Router& router, Hub& hub, Releases* releases) {
  router.http("GET", "/v1/agent/latest", [&hub, releases](Request& r) -> Task<Response> {
    std::string os = r.query("os"), arch = r.query("arch");
    if (os.empty() || arch.empty()) co_return jsonError(400, "os and arch required");
    // `releases` may be null. The route is still there then and gives the same answer as for a
    // platform that has no release.
    if (!releases) co_return jsonError(404, "no release");
    std::string publicUrl = hub.options().publicUrl;
    auto manifest = co_await releases->latest(os, arch, publicUrl);
    if (!manifest) {
      // A missing release is an ordinary answer and is not logged; other errors are, and their
      // details stay out of the response.
      if (manifest.error().is(kNotFound)) co_return jsonError(404, "no release");
      log::error("release manifest", {{"os", os}, {"arch", arch}, {"err", manifest.error()}});
      co_return jsonError(500, "internal error");
    }
    co_return Response::json(200, dorv::json::encode(*manifest));
  });

  router.http("GET", "/dl/", [releases](Request& r) -> Task<Response> {
    // "/dl/a.zip" asks for "a.zip". The name is passed on as the request gave it, so which names
    // lead to a file is decided in file(). Whatever error it returns, the caller sees 404.
    auto path = releases ? releases->file(r.path.substr(std::string_view("/dl/").size()))
                         : Result<std::string>(kNotFound);
    if (!path) co_return Response::text(404, "404 page not found\n");
    co_return Response::file(*path);
  });
}

// An administrator's "install now" on a computer, and its automatic-update switch.
void addUpdateRoutes(net::server::Router& router, Hub& hub, Updates& updates) {
  router.http("POST", "/api/machines/", forAccount(hub, [&updates](const Account& account, Request& r) -> Task<Response> {
    std::string_view rest = std::string_view(r.path).substr(std::string_view("/api/machines/").size());
    const size_t slash = rest.find('/');
    // Both parts are needed: "m1/update" splits into "m1" and "update", while "m1" alone or
    // "/update" is not found.
    if (slash == 0 || slash == std::string_view::npos) co_return jsonError(404, "not found");
    const std::string machine(rest.substr(0, slash));
    const std::string_view action = rest.substr(slash + 1);
    // Handled before the body is parsed, so a forced update needs no JSON; only the switch below
    // reads one.
    if (action == "update") co_return answer(co_await updates.force(account, machine));
    if (action != "auto-update") co_return jsonError(404, "not found");
    json body = json::parse(r.body, nullptr, false);
    if (!body.is_object()) co_return jsonError(400, "bad request");
    co_return answer(co_await updates.setAutoUpdate(account, machine, boolOf(body, "on")));
  }));
}

}  // namespace

// The two plain GET routes answer without a token and without asking the hub. A null `releases`
// still gets its routes, which then answer 404, whereas a null `updates` means its routes are not
// added at all.
void addRoutes(net::server::Router& router, Hub& hub, Releases* releases, Updates* updates) {
  router.http("GET", "/healthz", [](Request&) -> Task<Response> { co_return Response::text(200, "ok\n"); });
  router.http("GET", "/v1/relay/ping", [](Request&) -> Task<Response> {
    co_return Response::text(200, "pong\n");
  });
  addAgentRoutes(router, hub);
  addStreamRoutes(router, hub);
  addPairingRoutes(router, hub);
  addPairingPage(router, hub);
  addAccountRoutes(router, hub);
  addFileRoutes(router, hub);
  addReleaseRoutes(router, hub, releases);
  addClientRoutes(router, hub);
  if (updates) addUpdateRoutes(router, hub, *updates);
}

}  // namespace dorv::server
