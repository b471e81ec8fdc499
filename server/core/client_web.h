#pragma once

// Pieces every route of the web client shares: its security headers, JSON answers, the session
// cookie and the checks a change must pass.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "net/server/http_types.h"
#include "server/core/client_sessions.h"

namespace dorv::server {

inline constexpr std::string_view kClientCookie = "dorv_client";

// Scripts and styles only from the server's own files, no framing, no forms elsewhere.
void addClientHeaders(net::server::Response& r);
net::server::Response clientJson(int status, const nlohmann::json& body);
net::server::Response clientJson(int status, const std::string& body);
net::server::Response clientError(int status, std::string_view code);

// "Set-Cookie" for a session id; an empty id clears the cookie.
std::string clientCookie(const std::string& id, bool secure);

// The JSON object a change sends, or the answer that refuses it: 415 for another content type,
// 413 for a body past the limit, 400 for text that is no JSON object.
struct JsonBody {
  nlohmann::json value;
  std::optional<net::server::Response> refusal;
};
JsonBody readJsonBody(const net::server::Request& r);

// Whether a change carries the session's anti-forgery token in its header.
bool csrfMatches(const net::server::Request& r, const ClientSession& session);

// Whether a browser's Origin, if it sent one, is this server as the browser reached it.
bool sameOrigin(const net::server::Request& r);

}  // namespace dorv::server
