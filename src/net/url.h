#pragma once

// What the network clients add to the base URL parser.

#include <map>
#include <string>
#include <string_view>

#include "base/url.h"

namespace dorv::net {

// https and wss.
bool isSecure(const Url& url);
// The Host header: the host (bracketed when IPv6) and the port when the URL names one.
std::string hostHeader(const Url& url);

// application/x-www-form-urlencoded, keys in sorted order (a std::map is sorted).
std::string encodeQuery(const std::map<std::string, std::string>& query);
std::string queryEscape(std::string_view s);

// True for "localhost" and loopback addresses, which are never reached through a proxy.
bool isLoopbackHost(std::string_view host);

}  // namespace dorv::net
