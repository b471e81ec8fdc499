#include "app/account_api/agent_unlink.h"

#include "app/account_api/api_client.h"
#include "base/strings.h"
#include "proto/build_settings.h"
#include "proto/servers.h"

namespace dorv::app {

namespace {
constexpr std::chrono::seconds kUnlinkTimeout{15};
}  // namespace

std::string serverOr(std::string_view server) {
  return server.empty() ? std::string(proto::kDefaultServer) : std::string(trimRight(server, '/'));
}

std::optional<ApiError> unlinkAgent(std::string_view server, const std::string& machineToken) {
  return unlinkAgentAt(proto::Candidates(serverOr(server)), machineToken);
}

std::optional<ApiError> unlinkAgentAt(const std::vector<std::string>& candidates, const std::string& machineToken) {
  std::optional<ApiError> first;
  // Unlinking twice is harmless, so unlike other requests it goes on to the next address even
  // when the last one may have received it.
  for (const std::string& base : candidates) {
    ApiClient client{.bases = {base}, .token = machineToken, .timeout = kUnlinkTimeout};
    ApiReply reply = client.call("POST", "/v1/agent/unlink");
    // 401 and 410: the goal is reached already.
    if (!reply.error || reply.error->status == 401 || reply.error->status == 410) return std::nullopt;
    if (!first) first = reply.error;
  }
  return first;
}

}  // namespace dorv::app
