#pragma once

#include <optional>
#include <string>

#include "base/result.h"
#include "base/url.h"

namespace dorv::net {

// The proxy settings of the environment (HTTPS_PROXY, HTTP_PROXY, NO_PROXY, or their lower-case
// forms).
struct ProxyEnv {
  std::string httpProxy;
  std::string httpsProxy;
  std::string noProxy;

  static ProxyEnv fromEnvironment();
};

// The proxy to reach `target` through, or none. Secure schemes (https, wss) use HTTPS_PROXY,
// plain ones HTTP_PROXY; NO_PROXY lists hosts, domain suffixes, addresses or "*" to reach
// directly; loopback hosts are always reached directly. A proxy URL without a scheme is taken
// as http://.
Result<std::optional<Url>> proxyFor(const Url& target, const ProxyEnv& env);

}  // namespace dorv::net
