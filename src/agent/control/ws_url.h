#pragma once

#include <map>
#include <string>

namespace dorv::agent {

// base (trailing "/" removed) + path, with "https" → "wss" and "http" → "ws"; the query with
// sorted keys, and no "?" when it is empty.
std::string wsURL(const std::string& base, const std::string& path,
                  const std::map<std::string, std::string>& query);

}  // namespace dorv::agent
