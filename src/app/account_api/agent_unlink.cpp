/*
 * Asks the server to drop a computer's token through one ApiClient call, treating a token that is
 * already invalid as success.
 */
#include "app/account_api/agent_unlink.h"

#include "app/account_api/api_client.h"
#include "base/strings.h"
#include "proto/build_settings.h"
#include "proto/servers.h"

namespace dorv::app {

std::string serverOr(std::string_view server) {
  return server.empty() ? std::string(proto::kDefaultServer) : std::string(trimRight(server, '/'));
}

std::optional<ApiError> unlinkAgent(std::string_view server, const std::string& machineToken) {
  ApiClient client{.bases = proto::Candidates(serverOr(server)), .token = machineToken};
  // The token in the request header is all that tells the server which computer is meant; no body
  // is sent.
  ApiReply reply = client.call("POST", "/v1/agent/unlink");
  // 401 and 410: the goal is reached already.
  if (reply.error && reply.error->status != 401 && reply.error->status != 410) return reply.error;
  return std::nullopt;
}

}  // namespace dorv::app
