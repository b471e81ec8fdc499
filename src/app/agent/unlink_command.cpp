// "unlink": withdraws this computer from the system: what this system shared here is unshared,
// and the server is told to forget the computer. It always ends with code 0; what could not be
// done is said on standard error.

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include "agent/lan/firewall.h"
#include "agent/sharing/unshare_ours.h"
#include "agent/volumes/storage_release.h"
#include "app/agent/config.h"
#include "app/agent/run_command.h"
#include "app/service/service_commands.h"
#include "base/log.h"
#include "net/http_client.h"
#include "proto/build_settings.h"
#include "proto/servers.h"

namespace dorv::app {

namespace {

using std::chrono::seconds;

Task<Error> unlinkAt(Context ctx, std::string base, std::string token) {
  net::HttpRequest request{.method = "POST",
                           .url = base + "/v1/agent/unlink",
                           .headers = {{"Authorization", "Bearer " + token}},
                           .timeout = seconds(15)};
  auto answer = co_await net::httpRequest(ctx, std::move(request));
  if (!answer) co_return answer.error();
  // 401 and 410: the server has already forgotten the computer or its token.
  if (answer->status == 200 || answer->status == 401 || answer->status == 410) co_return Error();
  co_return errorf("HTTP {}", answer->status);
}

Task<Error> unlinkRemote(Context ctx, Config cfg) {
  std::string base = cfg.Server.empty() ? std::string(proto::kDefaultServer) : cfg.Server;
  while (!base.empty() && base.back() == '/') base.pop_back();
  Error first;
  for (const std::string& candidate : proto::Candidates(base)) {
    Error err = co_await unlinkAt(ctx, candidate, cfg.Token);
    if (!err) co_return Error();
    if (!first) first = err;
  }
  co_return first;
}

}  // namespace

int unlinkCommand(const std::vector<std::string>&, Console& io) {
  AgentLoop unlink = [&io](Context ctx) -> Task<Error> {
    auto local = ctx.withTimeout(seconds(180));
    auto executor = co_await asio::this_coro::executor;
    auto storage = std::make_shared<agent::volumes::StorageRelease>(executor);
    Error unshared = co_await agent::UnshareOurs(local, storage->hostVolumes());
    if (unshared) io.err << "unshare: " << unshared.message() << "\n";
    co_await storage->join();
    // A running service keeps its rules.
    if (!serviceRunning()) {
      auto removal = ctx.withTimeout(seconds(60));
      const auto removed = co_await agent::lan::RemoveOwnRules(removal);
      for (const auto& rule : removed) {
        io.out << "firewall rule removed: " << rule << "\n";
      }
    }
    auto cfg = loadConfig();
    if (!cfg || cfg->Token.empty()) co_return Error();
    Error told = co_await unlinkRemote(ctx, *cfg);
    if (told) io.err << "unlink: " << told.message() << "\n";
    co_return Error();
  };
  (void)runInForeground(unlink, io);
  return 0;
}

}  // namespace dorv::app
