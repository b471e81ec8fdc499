/*
 * Helpers that classify a URL or host, format the Host header and build query strings, where
 * encodeQuery joins pairs escaped by queryEscape.
 */
#include "net/url.h"

#include <boost/asio/ip/address.hpp>

#include "base/strings.h"

namespace dorv::net {

bool isSecure(const Url& url) { return url.scheme == "https" || url.scheme == "wss"; }

std::string hostHeader(const Url& url) {
  std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  return url.port.empty() ? host : host + ":" + url.port;
}

std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because isalnum does not accept negative values and the shift below must stay within
  // kHex; UTF-8 text is escaped byte by byte.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // High half first: '/' is 0x2F and becomes %2F.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string encodeQuery(const std::map<std::string, std::string>& query) {
  std::string out;
  for (const auto& [k, v] : query) {
    if (!out.empty()) out += '&';
    out += queryEscape(k) + "=" + queryEscape(v);
  }
  return out;
}

bool isLoopbackHost(std::string_view host) {
  if (equalFold(host, "localhost")) return true;
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(std::string(host), ec);
  // Other names fail to parse and give false; no lookup is made.
  return !ec && addr.is_loopback();
}

}  // namespace dorv::net
