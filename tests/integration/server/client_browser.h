#pragma once

// The web client's calls as its page makes them: one cookie jar, JSON bodies, the anti-forgery
// header once signed in, and the page's own Origin.

#include <nlohmann/json.hpp>

#include <string>

#include "support/test_client.h"

namespace dorv::server::testing {

struct ClientBrowser {
  uint16_t port;
  std::string cookie;  // "dorv_client=…"
  std::string csrf;
  std::string setCookie;  // the last Set-Cookie header, whole

  std::string host() const { return "127.0.0.1:" + std::to_string(port); }
  std::string origin() const { return "http://" + host(); }
  // What a browser sends with every request of the page: the server as it reached it.
  dorv::testing::HeaderList pageHeaders() const {
    dorv::testing::HeaderList h = {{"Host", host()}, {"Origin", origin()}};
    if (!cookie.empty()) h.emplace_back("Cookie", cookie);
    return h;
  }

  dorv::testing::HttpReply call(const std::string& method, const std::string& target, const std::string& body = {},
                                dorv::testing::HeaderList headers = {}) {
    for (auto& h : pageHeaders()) headers.push_back(std::move(h));
    dorv::testing::HttpReply r = dorv::testing::httpCall(port, method, target, body, headers);
    std::string set = r.header("Set-Cookie");
    if (!set.empty()) {
      setCookie = set;
      cookie = set.substr(0, set.find(';'));
    }
    return r;
  }

  // A change as the page sends it.
  dorv::testing::HttpReply post(const std::string& path, const nlohmann::json& body) {
    return call("POST", path, body.dump(), {{"Content-Type", "application/json"}, {"X-CSRF-Token", csrf}});
  }
  dorv::testing::HttpReply get(const std::string& path) { return call("GET", path); }

  // Signs in with a personal token; the status.
  int signIn(const std::string& token) {
    auto r = call("POST", "/client/api/signin", nlohmann::json{{"token", token}}.dump(),
                  {{"Content-Type", "application/json"}});
    auto answer = nlohmann::json::parse(r.body, nullptr, false);
    if (r.status == 200) csrf = answer.value("csrf", "");
    return r.status;
  }
};

}  // namespace dorv::server::testing
