#pragma once

// Which server base URLs to try, and which hosts belong to the maker.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dorv::proto {

// Base URLs in the order to try them: the configured one (trailing "/" removed) first; when its
// host is one of the maker's, then the legacy host's replacement and the built-in servers,
// without duplicates. A custom server has exactly one candidate.
std::vector<std::string> Candidates(std::string_view server);

// True for a legacy host name or the host of a built-in server.
bool IsSystemHost(std::string_view host);

// The base URL that replaces a legacy host name, if `host` is one.
std::optional<std::string> LegacyReplacement(std::string_view host);

}  // namespace dorv::proto
