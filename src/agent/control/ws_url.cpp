#include "agent/control/ws_url.h"

#include "base/strings.h"
#include "net/url.h"

namespace dorv::agent {

std::string wsURL(const std::string& base, const std::string& path,
                  const std::map<std::string, std::string>& query) {
  std::string url = std::string(trimRight(base, '/')) + path;
  if (startsWith(url, "https")) {
    url = "wss" + url.substr(5);
  } else if (startsWith(url, "http")) {
    url = "ws" + url.substr(4);
  }
  if (!query.empty()) url += "?" + net::encodeQuery(query);
  return url;
}

}  // namespace dorv::agent
