#include "agent/relays/relay_offer.h"

#include "base/url.h"

namespace dorv::agent {

bool usableRelay(const proto::Relay& r) {
  if (r.Name.empty() || r.Name == kMainName) return false;
  auto url = parseUrl(r.URL);
  return url && url->scheme == "https" && !url->host.empty();
}

}  // namespace dorv::agent
