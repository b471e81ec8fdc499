// "unlink": withdraws this computer from the system: what this system shared here is unshared,
// and the server is told to forget the computer. It always ends with code 0; what could not be
// done is said on standard error.

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include "agent/lan/firewall.h"
#include "agent/sharing/unshare_ours.h"
#include "agent/volumes/storage_release.h"
#include "app/account_api/agent_unlink.h"
#include "app/agent/config.h"
#include "app/agent/run_command.h"
#include "app/service/service_commands.h"
#include "base/log.h"
#include "base/offload.h"

namespace dorv::app {

using std::chrono::seconds;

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
    const std::string server = cfg->Server;
    const std::string token = cfg->Token;
    auto telling = offload([server, token] { return unlinkAgent(server, token); });
    const auto refused = co_await std::move(telling);
    if (refused) io.err << "unlink: " << refused->text() << "\n";
    co_return Error();
  };
  (void)runInForeground(unlink, io);
  return 0;
}

}  // namespace dorv::app
