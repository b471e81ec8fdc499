#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"

namespace dorv::net::server {

using Headers = std::vector<std::pair<std::string, std::string>>;

// One HTTP request as a handler sees it; the body is read whole (within the server's limit).
struct Request {
  std::string method;    // "GET"
  std::string target;    // as sent: "/v1/pair/poll?code=AB12"
  std::string path;      // the target before '?', percent-decoded
  std::string rawQuery;  // the target after '?'
  Headers headers;
  std::string body;
  std::string remoteAddress;  // "127.0.0.1:53122"
  // Ends when the server shuts down or the connection goes away.
  Context ctx = Context::background();

  // The first header of that name (case-insensitive), empty when missing.
  std::string_view header(std::string_view name) const;
  // The first query value of that key, percent-decoded; empty when missing.
  std::string query(std::string_view key) const;
  bool hasQuery(std::string_view key) const;
  // The token of "Authorization: Bearer <token>", empty when there is none.
  std::string bearerToken() const;
};

struct Response {
  int status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
  // When set, the body is this file, streamed from disk (downloads).
  std::string filePath;
  Headers headers;

  static Response text(int status, std::string body);
  static Response json(int status, std::string body);
  static Response file(std::string path, std::string contentType = "application/octet-stream");
};

// Decodes %XX escapes (and '+' as a space when `plusIsSpace`); a broken escape is kept as is.
std::string percentDecode(std::string_view text, bool plusIsSpace);

}  // namespace dorv::net::server
