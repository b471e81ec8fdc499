#include "agent/control/ws_url.h"

#include "base/strings.h"
#include "base/url.h"

namespace dorv::agent {

std::string wsURL(const std::string& base, const std::string& path,
                  const std::map<std::string, std::string>& query) {
  std::string url = std::string(trimRight(base, '/')) + path;
  if (startsWith(url, "https")) {
    url.replace(0, 5, "wss");
  } else if (startsWith(url, "http")) {
    url.replace(0, 4, "ws");
  }
  if (!query.empty()) url.append("?").append(encodeQuery(query));
  return url;
}

}  // namespace dorv::agent
