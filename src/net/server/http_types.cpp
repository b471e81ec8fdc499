/*
 * Parses query strings and headers for handlers and builds their responses. Query lookups walk the
 * raw query on each call and stop at the first matching key, so nothing is cached or stored
 * decoded. The Response factories just fill in fields; a file response carries a path, and the
 * file is opened when the response is written.
 */
#include "net/server/http_types.h"

#include "base/bytes.h"
#include "base/strings.h"

namespace dorv::net::server {

namespace {
// Calls `visit(key, value)` for each raw pair of a query until it returns true.
template <class F>
bool eachQueryPair(std::string_view query, F visit) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    // A pair without '=' has an empty value, and later '=' signs belong to the value: "a=b=c"
    // gives "a" and "b=c".
    std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (visit(percentDecode(key, true), value)) return true;
  }
  return false;
}
}  // namespace

std::string percentDecode(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Needs two characters after the '%', so "%4" at the end stays as is. Output is not decoded
    // again: "%2541" becomes "%41".
    if (c == '%' && i + 2 < text.size()) {
      if (auto byte = hexDecode(text.substr(i + 1, 2))) {
        out.push_back(static_cast<char>((*byte)[0]));
        i += 2;
        continue;
      }
    }
    out.push_back(plusIsSpace && c == '+' ? ' ' : c);
  }
  return out;
}

// The view points into `headers`, so it must not outlive the request or a change to them.
std::string_view Request::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalFold(key, name)) return value;
  }
  return {};
}

// For "a=1&a=2" the key "a" gives "1". An empty value looks like a missing key; hasQuery tells
// them apart.
std::string Request::query(std::string_view key) const {
  std::string found;
  eachQueryPair(rawQuery, [&](const std::string& k, std::string_view v) {
    if (k != key) return false;
    found = percentDecode(v, true);
    return true;
  });
  return found;
}

bool Request::hasQuery(std::string_view key) const {
  return eachQueryPair(rawQuery, [&](const std::string& k, std::string_view) { return k == key; });
}

std::string Request::bearerToken() const {
  std::string_view auth = trimSpace(header("Authorization"));
  constexpr std::string_view kScheme = "bearer ";
  if (auth.size() <= kScheme.size() || !equalFold(auth.substr(0, kScheme.size()), kScheme)) {
    return {};
  }
  return std::string(trimSpace(auth.substr(kScheme.size())));
}

Response Response::text(int status, std::string body) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

Response Response::json(int status, std::string body) {
  Response r;
  r.status = status;
  r.contentType = "application/json";
  r.body = std::move(body);
  return r;
}

Response Response::file(std::string path, std::string contentType) {
  Response r;
  r.contentType = std::move(contentType);
  r.filePath = std::move(path);
  return r;
}

}  // namespace dorv::net::server
