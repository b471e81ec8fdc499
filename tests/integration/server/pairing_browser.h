#pragma once

// The pairing page as a browser uses it over plain HTTP: one cookie jar, forms posted as
// browsers post them.

#include <map>
#include <regex>
#include <string>

#include "base/url.h"
#include "support/test_client.h"

namespace dorv::server::testing {

struct Browser {
  uint16_t port;
  std::string cookie;

  dorv::testing::HttpReply call(const std::string& method, const std::string& target, const std::string& form = {}) {
    dorv::testing::HeaderList headers;
    if (!cookie.empty()) headers.emplace_back("Cookie", cookie);
    if (method == "POST") headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    dorv::testing::HttpReply r = dorv::testing::httpCall(port, method, target, form, headers);
    std::string set = r.header("Set-Cookie");
    if (!set.empty()) cookie = set.substr(0, set.find(';'));
    return r;
  }
  dorv::testing::HttpReply open(const std::string& code) { return call("GET", "/pair?code=" + queryEscape(code)); }
  dorv::testing::HttpReply post(const std::string& path, const std::map<std::string, std::string>& form) {
    return call("POST", path, encodeQuery(form));
  }
};

inline std::string csrfOf(const std::string& page) {
  std::smatch m;
  static const std::regex field(R"re(name="csrf" value="([0-9a-f]+)")re");
  return std::regex_search(page, m, field) ? m[1].str() : std::string();
}

}  // namespace dorv::server::testing
