#include "app/agent/run_agent.h"

#include <boost/asio/this_coro.hpp>

#include "agent/components/usbip_catalogue.h"
#include "agent/control/agent.h"
#include "agent/state/data_files.h"
#include "agent/control/errors.h"
#include "agent/hazards/hazards.h"
#include "agent/pairing/self_pair.h"
#include "agent/update/healthy.h"
#include "agent/update/startup_check.h"
#include "agent/update/unpaired.h"
#include "app/agent/assemble_agent.h"
#include "app/agent/config.h"
#include "app/service/window_program.h"
#include "base/files.h"
#include "base/log.h"
#include "base/offload.h"
#include "base/paths.h"
#include "base/task_group.h"
#include "platform/host.h"
#include "proto/build_settings.h"

namespace dorv::app {

namespace {

// Pairs the computer and keeps the token in `cfg`, as saved in agent.json.
Task<Error> pairUnattended(Context ctx, Config& cfg) {
  auto save = [&cfg](const std::string& server, const std::string& token) {
    Config next = cfg;
    next.Server = server;
    next.Token = token;
    if (Error err = saveConfig(next)) return err;
    cfg = std::move(next);
    return Error();
  };
  auto sink = agent::pairing::PairingSink::dataFolder(save);
  sink.markHealthy = agent::update::MarkHealthy;
  co_return co_await agent::pairing::selfPair(ctx, cfg.Server, sink);
}

// Pairs while a newer release, should the server have one, replaces this build meanwhile.
Task<Error> pairWithUpdates(Context ctx, Config& cfg, TaskGroup& background) {
  const Context unpaired = ctx.withCancel();
  auto setupFor = [](agent::Agent& core) {
    return agent::update::UpdateSetup::builtIn(core, [] { return plat::host().env->exePath(); });
  };
  background.spawn("unpaired update check", agent::update::UpdateUnpaired(unpaired, cfg.Server, setupFor));
  const Error err = co_await pairUnattended(ctx, cfg);
  unpaired.cancel();
  co_return err;
}

// The agent cores, one after the other while the server removes and the computer re-pairs. With
// `keepComponents` the keeper starts with the first configuration read and runs on beyond every
// core.
Task<Error> runCores(Context ctx, std::shared_ptr<agent::Keeper> keeper, TaskGroup& background,
                     Context keeping, bool keepComponents) {
  auto executor = co_await asio::this_coro::executor;
  bool keeperDue = keepComponents;
  for (;;) {
    Config cfg;
    auto loaded = loadConfig();
    if (loaded) {
      cfg = *loaded;
    } else if (!loaded.error().is(kNotExist)) {
      co_return loaded.error();
    }
    if (cfg.Server.empty()) cfg.Server = std::string(proto::kDefaultServer);
    if (keeperDue) {
      background.spawn("component keeper", keeper->KeepComponents(keeping, cfg.Server));
      keeperDue = false;
    }
    if (cfg.Token.empty()) {
      // Awaited into a named local: g++ 12 miscompiles a co_await inside a condition.
      const Error err = co_await pairWithUpdates(ctx, cfg, background);
      if (err) co_return err;
    }

    auto core = assembleAgent(executor, agent::AgentConfig{cfg.Server, cfg.Token, cfg.AllowClasses,
                                                           cfg.AllowInternal, cfg.ShareOnly,
                                                           cfg.RequireE2E},
                             keeper);
    Error err = co_await core->Run(ctx);
    if (!err.is(agent::kMachineRevoked)) co_return err;

    log::warn("computer removed from the account: forgetting the token, pairing again");
    cfg.Token.clear();
    if (Error saved = saveConfig(cfg)) co_return saved;
    if (Error err = removeFile(joinPath(dataDir(), "machine.json"))) {
      log::warn("machine file", {{"err", err}});
    }
  }
}

// A build on trial after a self-update is confirmed once it reaches the server, or rolled back
// and restarted.
Task<void> startupCheck(TaskGroup& background, Context ctx) {
  auto findSelf = [] { return plat::host().env->exePath(); };
  auto self = co_await offload(findSelf);
  if (!self) co_return;
  background.spawn("update start-up check",
                   agent::update::StartupCheck(std::move(ctx), {.files = {*self},
                                                                .version = std::string(proto::kVersion),
                                                                .restart = agent::restartProcess}));
}

}  // namespace

Task<Error> runAgent(Context ctx) {
  log::info("dorv-agent", {{"version", std::string(proto::kVersion)}});
  auto executor = co_await asio::this_coro::executor;
  TaskGroup background(executor, "runAgent");
  Context keeping = ctx.withCancel();
  co_await startupCheck(background, keeping);
  // The window program and the driver components are the service's to keep; a console run
  // leaves them alone.
  const bool asService = plat::host().serviceHost->startedByScm();
  if (asService) {
    // Blocking: file reads and writes.
    auto refreshWindowProgram = [] {
      auto self = plat::host().env->exePath();
      return syncClient(embeddedWindowProgram(), self ? *self : std::string());
    };
    if (auto restart = co_await offload(refreshWindowProgram)) {
      background.spawn("stale windows", restartStaleWindows(keeping, std::move(*restart)));
    }
    background.spawn("hazardous devices", agent::DisableHazards(keeping, agent::dataFile("hazards.done")));
  }
  auto keeper = std::make_shared<agent::Keeper>(executor, agent::windowsCatalogue(agent::releasePins()),
                                                agent::nativeHostSignals(),
                                                agent::dataFile("components.json"));
  // Before the first "welcome" can switch a role: what the file holds is not lost to it.
  auto load = [keeper] { keeper->load(); };
  co_await offload(load);
  Error err = co_await runCores(ctx, keeper, background, keeping, asService);
  keeping.cancel();
  co_await background.join();
  co_return err;
}

}  // namespace dorv::app
