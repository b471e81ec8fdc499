/*
 * Joins base and path into a WebSocket address; schemes other than http and https pass through
 * unchanged.
 */
#include "agent/control/ws_url.h"

#include "base/strings.h"
#include "base/url.h"

namespace dorv::agent {

std::string wsURL(const std::string& base, const std::string& path,
                  const std::map<std::string, std::string>& query) {
  std::string url = std::string(trimRight(base, '/')) + path;
  // A scheme is case-insensitive: "HTTPS://relay" is a relay the filter accepted.
  const size_t colon = url.find("://");
  if (colon != std::string::npos) {
    const std::string scheme = toLower(std::string_view(url).substr(0, colon));
    if (scheme == "https") {
      url.replace(0, colon, "wss");
    } else if (scheme == "http") {
      url.replace(0, colon, "ws");
    }
  }
  if (!query.empty()) url.append("?").append(encodeQuery(query));
  return url;
}

}  // namespace dorv::agent
