/*
 * Prepares an account call: picks the token, builds the client from server address and time-out,
 * and reads the account's state once. Failures travel in the error field beside the result, so
 * callers test it before using the other half.
 */
#include "app/tenvo/account_client.h"

#include <cctype>

#include <fmt/format.h>

#include "app/account_api/say.h"
#include "app/account_api/token_store.h"
#include "proto/servers.h"

namespace dorv::app {

std::string pathSegment(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      // A "/" becomes %2F, so an id cannot add a path level; é in UTF-8 gives two escapes, %C3%A9.
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

Client makeClient(const TenvoOptions& o) {
  std::string token = savedOrGivenToken();
  if (token.empty()) {
    return {{}, {3, say("no token: TENVO_TOKEN or tenvo login --token-stdin (web dashboard → Settings → API)",
                        "нет токена: TENVO_TOKEN или tenvo login --token-stdin (веб-кабинет → Настройки → API)")}};
  }
  return {ApiClient{.bases = proto::Candidates(serverURL(o.server)), .token = token, .timeout = o.timeout}, {}};
}

StateRead readState(const ApiClient& api) {
  ApiReply reply = api.call("GET", "/api/state");
  if (reply.error) return {{}, toExitError(*reply.error)};
  StateRead read;
  if (Error err = json::decode(reply.body, read.state)) read.error = unreadableAnswer(reply, err.message());
  return read;
}

}  // namespace dorv::app
