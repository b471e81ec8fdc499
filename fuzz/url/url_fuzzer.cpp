// URLs from a server, a relay offer or the environment: the parser, its text written back, the
// proxy choice with NO_PROXY, the server candidates and the relay filter.
//
// Input: <url> RS <NO_PROXY> RS <proxy setting> RS <relay name> (RS: fuzz_input.h).

#include <algorithm>
#include <set>

#include "agent/relays/relay_offer.h"
#include "base/strings.h"
#include "base/url.h"
#include "fuzz_input.h"
#include "net/proxy.h"
#include "proto/servers.h"

using namespace dorv;
using dorv::fuzz::require;

namespace {

bool sameUrl(const Url& a, const Url& b) {
  return a.scheme == b.scheme && a.userinfo == b.userinfo && a.host == b.host && a.port == b.port &&
         a.path == b.path && a.query == b.query && a.fragment == b.fragment;
}

void checkParsed(const Url& u, std::string_view noProxy, std::string_view proxySetting) {
  // The text written back names the same URL.
  auto again = parseUrl(u.str());
  require(again.ok() && sameUrl(*again, u));
  require(u.target().starts_with('/'));
  (void)u.hostPort();
  (void)u.portOrDefault();

  net::ProxyEnv env{std::string(proxySetting), std::string(proxySetting), std::string(noProxy)};
  auto proxy = proxyFor(u, env);
  if (proxy.ok() && *proxy) require((*proxy)->scheme == "http");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto part = fuzz::parts(data, size, 4);
  const std::string_view text = part[0];

  if (auto u = parseUrl(text)) checkParsed(*u, part[1], part[2]);

  // The configured server comes first, once, and no candidate twice.
  auto candidates = proto::Candidates(text);
  require(!candidates.empty() && candidates.front() == trimRight(text, '/'));
  require(std::set<std::string>(candidates.begin(), candidates.end()).size() == candidates.size());
  (void)proto::IsSystemHost(text);
  (void)proto::LegacyReplacement(text);

  proto::Relay relay;
  relay.Name = part[3];
  relay.URL = text;
  if (agent::usableRelay(relay)) require(startsWith(toLower(text), "https://") && relay.Name != "main");

  std::string escaped = queryEscape(text);
  require(std::all_of(escaped.begin(), escaped.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::string_view("-_.~+%").find(c) != std::string_view::npos;
  }));
  return 0;
}
