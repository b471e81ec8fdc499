/*
 * Helpers for the HTML pages that turn request text into usable values and make text fit for
 * output. The parsers walk string_views over the request's own text and copy only what they
 * return.
 */
#include "server/core/html.h"

#include "base/strings.h"

namespace dorv::server {

std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // One pass over the input, so the ampersands written here are not escaped again: "a<b&c" becomes
  // "a&lt;b&amp;c".
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::map<std::string, std::string> parseForm(std::string_view body) {
  std::map<std::string, std::string> form;
  while (!body.empty()) {
    size_t amp = body.find('&');
    // Split first and decoded afterwards, so an encoded %26 or %3D stays part of its value.
    // "a=1&&b" gives a = "1" and b = "": empty pairs are skipped, and a key without '=' has an
    // empty value.
    std::string_view pair = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string key = net::server::percentDecode(pair.substr(0, eq), true);
    std::string value = eq == std::string_view::npos ? std::string()
                                                      : net::server::percentDecode(pair.substr(eq + 1), true);
    // emplace leaves an existing key alone, which is what makes the first value win.
    form.emplace(std::move(key), std::move(value));
  }
  return form;
}

std::string cookie(const net::server::Request& request, std::string_view name) {
  std::string_view header = request.header("Cookie");
  while (!header.empty()) {
    size_t semi = header.find(';');
    std::string_view item = header.substr(0, semi);
    header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    size_t eq = item.find('=');
    // Names are compared exactly, case included. The split is at the first '=', so "sid=x=y" gives
    // "x=y" for sid.
    if (eq != std::string_view::npos && item.substr(0, eq) == name) return std::string(item.substr(eq + 1));
  }
  return {};
}

std::string clientAddress(const net::server::Request& request) {
  std::string_view address = request.remoteAddress;
  size_t colon = address.rfind(':');
  if (colon != std::string_view::npos && address.find(':') != colon) {
    // IPv6: "[::1]:port", or a bare address.
    if (address.front() == '[') return std::string(address.substr(1, address.find(']') - 1));
    return std::string(address);
  }
  return std::string(address.substr(0, colon));
}

}  // namespace dorv::server
