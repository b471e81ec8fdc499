#pragma once

// One account API call at a time, each with its own connection, over the candidate server
// addresses in turn. The token goes only to those addresses: redirects are never followed.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "app/account_api/api_error.h"

namespace dorv::app {

struct ApiReply {
  std::optional<ApiError> error;
  std::string body;  // the answer of a 2xx status, cut at kMaxApiAnswer
  bool cut = false;  // the answer was longer than kMaxApiAnswer
};

inline constexpr size_t kMaxApiAnswer = 4 << 20;

// A 2xx answer that could not be read as the JSON expected: `reason` says why, unless the answer
// was cut, which is then the reason given.
ExitError unreadableAnswer(const ApiReply& reply, const std::string& reason);
// The same for an answer that is no JSON at all.
ExitError notJsonAnswer(const ApiReply& reply);

struct ApiClient {
  std::vector<std::string> bases;  // tried in order
  std::string token;
  std::chrono::seconds timeout{30};  // the whole call; dialing and the TLS handshake get half, 1 to 10 s

  // Sends `body` (JSON text, none when empty) to each base in turn until one answers. A request
  // other than GET and HEAD moves on only when it certainly was not sent, or on 502 and 503;
  // GET and HEAD also on 504 and any transport failure.
  ApiReply call(const std::string& method, const std::string& path, const std::string& body = "") const;
};

}  // namespace dorv::app
