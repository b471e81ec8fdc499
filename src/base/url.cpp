/*
 * Splits an absolute URL into its parts, checks them, and builds texts back from them. parseUrl
 * cuts from the outside in: scheme, fragment, query, path, userinfo, and last host and port. The
 * Url methods rely on what it leaves behind, a lower-case scheme, a host without brackets and a
 * port in range, and put the brackets back wherever a port may follow. The query encoders stand
 * apart and work on plain key and value text.
 */
#include "base/url.h"

#include <fmt/format.h>

#include <cctype>

#include "base/strings.h"

namespace dorv {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool validScheme(std::string_view s) {
  if (s.empty() || !isAlpha(s[0])) return false;
  for (char c : s) {
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// Registered-name characters: unreserved, sub-delims and '%' of escapes.
bool validHostChar(char c) {
  return isAlpha(c) || isDigit(c) || std::string_view("-._~!$&'()*+,;=%").find(c) != std::string_view::npos;
}

bool validPort(std::string_view p) {
  if (p.size() > 5) return false;
  unsigned value = 0;
  for (char c : p) {
    if (!isDigit(c)) return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535;
}

// IPv6 literals are bracketed wherever a port may follow.
std::string bracketed(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

}  // namespace

bool Url::secure() const { return scheme == "https" || scheme == "wss"; }

uint16_t Url::portOrDefault() const {
  // Needs digits within 16 bits, which parseUrl has checked; a Url filled in by hand must keep to
  // the same rule.
  if (!port.empty()) return static_cast<uint16_t>(std::stoul(port));
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return 0;
}

std::string Url::hostPort() const { return fmt::format("{}:{}", bracketed(host), portOrDefault()); }

std::string Url::authority() const { return port.empty() ? bracketed(host) : bracketed(host) + ":" + port; }

std::string Url::target() const {
  std::string t = path.empty() ? "/" : path;
  if (!query.empty()) t += "?" + query;
  return t;
}

std::string Url::str() const {
  std::string s = scheme + "://";
  if (!userinfo.empty()) s += userinfo + "@";
  s += authority() + path;
  if (!query.empty()) s += "?" + query;
  if (!fragment.empty()) s += "#" + fragment;
  return s;
}

Result<Url> parseUrl(std::string_view text) {
  auto fail = [&](std::string_view reason) {
    return Error::make(fmt::format("parse {}: {}", quote(text), reason));
  };
  // Spaces and control characters are refused anywhere in the text. Bytes from 0x80 up pass here,
  // but the host check turns them down.
  for (char c : text) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) {
      return fail("invalid character in URL");
    }
  }

  Url u;
  size_t sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return fail("missing protocol scheme");
  if (!validScheme(text.substr(0, sep))) return fail("invalid protocol scheme");
  u.scheme = toLower(text.substr(0, sep));
  std::string_view rest = text.substr(sep + 3);

  // The fragment is cut first, then the query, because a '?' after '#' belongs to the fragment and
  // a '/' after either is not the path. "a/b?c=/d#e?f" gives path "/b", query "c=/d" and fragment
  // "e?f".
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) u.path = rest.substr(slash);

  // The last '@' divides, so earlier ones stay in the userinfo: "u@x@h" gives "u@x" and host "h".
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    u.userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
  }

  std::string_view portPart;
  bool hasPort = false;
  // Brackets are handled before any search for a colon, or the first colon of "[::1]:8080" would
  // be taken for the start of the port.
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in host");
    u.host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return fail("invalid character after host");
      portPart = after.substr(1);
      hasPort = true;
    }
    if (u.host.empty()) return fail("empty IPv6 host");
    // Checks the characters only, not whether they form an address.
    for (char c : u.host) {
      if (!isDigit(c) && !isAlpha(c) && c != ':' && c != '.' && c != '%') {
        return fail("invalid IPv6 host");
      }
    }
  } else {
    // The first colon starts the port, so a second one fails validPort; that is how an IPv6
    // address without brackets is refused.
    size_t colon = authority.find(':');
    if (colon != std::string_view::npos) {
      portPart = authority.substr(colon + 1);
      hasPort = true;
      authority = authority.substr(0, colon);
    }
    for (char c : authority) {
      if (!validHostChar(c)) return fail(fmt::format("invalid character {} in host name", quote({&c, 1})));
    }
    u.host = authority;
  }
  if (hasPort) {
    if (!validPort(portPart)) return fail(fmt::format("invalid port {}", quote(portPart)));
    u.port = portPart;
  }
  return u;
}

std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes are taken as unsigned because isalnum is undefined for negative values and the
  // shifts must index kHex from 0 to 15. "a b&" becomes "a+b%26".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string encodeQuery(const std::map<std::string, std::string>& query) {
  std::string out;
  for (const auto& [k, v] : query) {
    // After one pair out holds at least "=", so it is empty only before the first, even when a key
    // is empty.
    if (!out.empty()) out += '&';
    out += queryEscape(k) + "=" + queryEscape(v);
  }
  return out;
}

}  // namespace dorv
