#pragma once

// A small parser for absolute URLs of the form scheme://[userinfo@]host[:port][/path][?query][#fragment].
// It splits and checks; it does not percent-decode (callers that need a decoded path do that).

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/result.h"

namespace dorv {

struct Url {
  std::string scheme;    // lower case: "https"
  std::string userinfo;  // without the '@'; empty when absent
  std::string host;      // without brackets for IPv6 literals: "::1"
  std::string port;      // digits only; empty when absent
  std::string path;      // from the first '/' up to '?' or '#'; may be empty
  std::string query;     // without the '?'
  std::string fragment;  // without the '#'

  // https and wss.
  bool secure() const;
  // The port as a number, or the scheme's usual port (http/ws 80, https/wss 443), or 0.
  uint16_t portOrDefault() const;
  // The Host header: the host (bracketed when IPv6) and the port when the URL names one.
  std::string authority() const;
  // "host:port" for dialing, with brackets around IPv6 literals; the port as portOrDefault().
  std::string hostPort() const;
  // What goes on an HTTP request line: the path ("/" when empty) and "?query" when present.
  std::string target() const;
  // The URL written back as text.
  std::string str() const;
};

// Parses an absolute URL. Errors read "parse \"<text>\": <reason>".
Result<Url> parseUrl(std::string_view text);

// application/x-www-form-urlencoded, keys in sorted order (a std::map is sorted).
std::string encodeQuery(const std::map<std::string, std::string>& query);
std::string queryEscape(std::string_view s);

}  // namespace dorv
