#include "net/proxy.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cstdlib>

#include "base/strings.h"

namespace dorv::net {

namespace {

std::string envFirst(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    // A variable set to nothing counts as unset, so the lower-case name still gets its turn.
    if (const char* v = std::getenv(name); v && *v) return v;
  }
  return "";
}

// "localhost" and loopback addresses are never reached through a proxy.
bool isLoopbackHost(std::string_view host) {
  if (equalFold(host, "localhost")) return true;
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(std::string(host), ec);
  return !ec && addr.is_loopback();
}

// A NO_PROXY entry "a.com" or ".a.com" matches a.com and its sub-domains; "a.com:8080" only
// that port; an address matches itself.
bool entryMatches(std::string entry, const Url& target) {
  std::string host = toLower(target.host);
  entry = toLower(std::string(trimSpace(entry)));
  if (entry.empty()) return false;
  if (entry == "*") return true;
  if (entry.front() != '[' && std::count(entry.begin(), entry.end(), ':') == 1) {
    size_t colon = entry.find(':');
    if (entry.substr(colon + 1) != std::to_string(target.portOrDefault())) return false;
    entry = entry.substr(0, colon);
  } else if (entry.front() == '[') {
    size_t close = entry.find(']');
    if (close == std::string::npos) return false;
    std::string rest = entry.substr(close + 1);
    if (!rest.empty() && rest != fmt::format(":{}", target.portOrDefault())) return false;
    entry = entry.substr(1, close - 1);
  }
  if (!entry.empty() && entry.front() == '.') entry = entry.substr(1);
  // What is left after a port, brackets or a leading dot may name no host at all.
  if (entry.empty()) return false;
  if (host == entry) return true;
  return endsWith(host, fmt::format(".{}", entry));
}

}  // namespace

ProxyEnv ProxyEnv::fromEnvironment() {
  return ProxyEnv{envFirst("HTTP_PROXY", "http_proxy"), envFirst("HTTPS_PROXY", "https_proxy"),
                  envFirst("NO_PROXY", "no_proxy")};
}

Result<std::optional<Url>> proxyFor(const Url& target, const ProxyEnv& env) {
  const std::string& setting = target.secure() ? env.httpsProxy : env.httpProxy;
  if (setting.empty() || isLoopbackHost(target.host)) return std::optional<Url>();
  for (const std::string& entry : split(env.noProxy, ',')) {
    if (entryMatches(entry, target)) return std::optional<Url>();
  }
  std::string text = setting.find("://") == std::string::npos ? "http://" + setting : setting;
  auto proxy = parseUrl(text);
  if (!proxy) return Error::wrap("invalid proxy address", proxy.error());
  if (proxy->scheme != "http") return errorf("invalid proxy address {}: only http proxies are supported", quote(setting));
  return std::optional<Url>(*proxy);
}

}  // namespace dorv::net
