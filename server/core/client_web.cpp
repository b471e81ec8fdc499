/*
 * Gives the web client's routes their common answers and checks. Both clientJson forms end in the
 * one that takes text, so JSON answers and errors alike carry the headers and are kept out of
 * caches. The checks are separate functions that a route has to call itself; nothing here chains
 * them.
 */
#include "server/core/client_web.h"

#include <fmt/core.h>

#include "base/bytes.h"
#include "base/crypto.h"

namespace dorv::server {

using net::server::Request;
using net::server::Response;
using nlohmann::json;

namespace {
// Every change the page makes is a few hundred bytes; a settings list stays far below this.
constexpr size_t kBodyLimit = 64 * 1024;
}  // namespace

void addClientHeaders(Response& r) {
  r.headers.emplace_back("Content-Security-Policy",
                         "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
                         "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
  r.headers.emplace_back("X-Frame-Options", "DENY");
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  r.headers.emplace_back("Referrer-Policy", "no-referrer");
}

Response clientJson(int status, const std::string& body) {
  Response r = Response::json(status, body);
  addClientHeaders(r);
  r.headers.emplace_back("Cache-Control", "no-store");
  return r;
}

Response clientJson(int status, const json& body) {
  // Agents' texts may hold bytes that are no UTF-8; they must not break the answer.
  return clientJson(status, body.dump(-1, ' ', false, json::error_handler_t::replace));
}

Response clientError(int status, std::string_view code) { return clientJson(status, json{{"error", code}}); }

// The lifetime of 12 hours gives Max-Age=43200; an empty id gives Max-Age=0, which makes the
// browser drop the cookie. The path must be the same in both cases, as it is part of the cookie's
// identity.
std::string clientCookie(const std::string& id, bool secure) {
  const auto maxAge = id.empty() ? 0 : std::chrono::seconds(ClientSessions::kLifetime).count();
  return fmt::format("{}={}; Path=/client; HttpOnly; SameSite=Strict; Max-Age={}{}", kClientCookie, id, maxAge,
                     secure ? "; Secure" : "");
}

JsonBody readJsonBody(const Request& r) {
  std::string_view type = r.header("Content-Type");
  // "application/json; charset=utf-8" is cut at the semicolon; without one, find gives npos and
  // the whole value is compared.
  if (type.substr(0, type.find(';')) != "application/json") {
    return {json(), clientError(415, "JSON expected")};
  }
  if (r.body.size() > kBodyLimit) return {json(), clientError(413, "request too large")};
  json value = json::parse(r.body, nullptr, false);
  // Text that does not parse gives a discarded value, which is no object either, so one test
  // catches both.
  if (!value.is_object()) return {json(), clientError(400, "malformed JSON")};
  return {std::move(value), std::nullopt};
}

bool csrfMatches(const Request& r, const ClientSession& session) {
  std::string_view sent = r.header("X-CSRF-Token");
  return !sent.empty() && constantTimeEqual(asBytes(sent), asBytes(session.csrf));
}

bool sameOrigin(const Request& r) {
  std::string_view origin = r.header("Origin");
  if (origin.empty()) return true;
  // What follows "://" is host and port, the form Host has; an Origin of "null" has no "://" and
  // is refused.
  const size_t scheme = origin.find("://");
  return scheme != std::string_view::npos && origin.substr(scheme + 3) == r.header("Host");
}

}  // namespace dorv::server
