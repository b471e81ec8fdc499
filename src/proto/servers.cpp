/*
 * Works out which servers an agent may try, starting from the configured one. A server whose host
 * is neither built in nor legacy stands alone, so the agent is not moved from a privately run
 * server to the built-in ones.
 */
#include "proto/servers.h"

#include <algorithm>

#include "base/strings.h"
#include "base/url.h"
#include "proto/build_settings.h"

namespace dorv::proto {
namespace {

std::string withoutTrailingSlashes(std::string_view url) { return std::string(trimRight(url, '/')); }

// Host names compare without letter case, as DNS does.
bool sameHost(std::string_view a, std::string_view b) { return equalFold(a, b); }

}  // namespace

bool IsSystemHost(std::string_view host) {
  if (host.empty()) return false;
  if (LegacyReplacement(host)) return true;
  return std::any_of(kBuiltinServers.begin(), kBuiltinServers.end(), [&](std::string_view server) {
    // The built-in entries are full URLs, so only their host part is compared.
    auto url = parseUrl(server);
    return url.ok() && sameHost(url->host, host);
  });
}

std::optional<std::string> LegacyReplacement(std::string_view host) {
  for (const auto& [legacy, replacement] : kLegacyHosts) {
    if (sameHost(legacy, host)) return std::string(replacement);
  }
  return std::nullopt;
}

std::vector<std::string> Candidates(std::string_view server) {
  // The configured server stays first, even when it cannot be parsed.
  std::vector<std::string> list{withoutTrailingSlashes(server)};
  auto url = parseUrl(list.front());
  if (!url.ok() || !IsSystemHost(url->host)) return list;

  auto addOnce = [&list](std::string candidate) {
    // Compares the whole text exactly, so the same host in other letter case counts as a new
    // entry.
    if (!candidate.empty() && std::find(list.begin(), list.end(), candidate) == list.end()) {
      list.push_back(std::move(candidate));
    }
  };
  // Runs before the built-ins so that the replacement comes second. A legacy server yields itself,
  // failover, default, third; the default server yields default, failover, third.
  if (auto replacement = LegacyReplacement(url->host)) addOnce(withoutTrailingSlashes(*replacement));
  for (std::string_view builtin : kBuiltinServers) addOnce(withoutTrailingSlashes(builtin));
  return list;
}

}  // namespace dorv::proto
