#pragma once

// Signed-in browsers of the web client: a random cookie id names a session of one account with
// its own anti-forgery token. A sign-in always makes a new id, and a session ends at sign-out
// or after its lifetime. Time comes from the clock seam, which tests drive.

#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace dorv::server {

struct ClientSession {
  std::string account;  // account id
  std::string csrf;     // sent back by the page in a header on every change
  std::string machine;  // the computer whose claim signed it in; empty for a token
  timing::TimePoint expires;
};

class ClientSessions {
 public:
  static constexpr auto kLifetime = std::chrono::hours(12);
  // More live sessions than this and the oldest go first.
  static constexpr size_t kMaxSessions = 10000;

  // A new session; its id for the cookie.
  std::string open(std::string account, std::string machine);
  // The live session of that id, or null.
  const ClientSession* find(std::string_view id) const;
  void close(std::string_view id);

 private:
  void forgetExpired(timing::TimePoint now);
  std::map<std::string, ClientSession, std::less<>> sessions_;  // the server's one executor owns it
};

}  // namespace dorv::server
