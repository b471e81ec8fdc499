#pragma once

// What every account command starts with: the API client made from the token, the account's
// state read once, and ids put into paths.

#include <string>
#include <string_view>

#include "app/account_api/api_client.h"
#include "app/account_api/api_state.h"
#include "app/tenvo/options.h"

namespace dorv::app {

// How many arguments a command takes.
struct Arity {
  size_t least, most;
  bool admits(size_t n) const { return n >= least && n <= most; }
};

struct Client {
  ApiClient api;
  ExitError error;  // code 3 when there is no token
};
Client makeClient(const TenvoOptions& o);

struct StateRead {
  ApiState state;
  ExitError error;
};
StateRead readState(const ApiClient& api);

// An id as one path segment: everything but unreserved characters percent-encoded.
std::string pathSegment(std::string_view text);

}  // namespace dorv::app
