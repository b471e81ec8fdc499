/*
 * Builds the agent core and its subsystems and wires them together. Subsystems are shared pointers
 * that the core holds; they reach one another through constructor arguments and small callbacks,
 * so the order of construction follows who needs whom: storage before sharing, both before the
 * device sessions, and those before the LAN path, file copies, diagnostics and updates. The
 * helpers above assembleAgent pack such callbacks for the LAN listener, diagnostics and the
 * updater. The keeper comes from outside and is attached last.
 */
#include "app/agent/assemble_agent.h"

#include "agent/apps/watched_apps.h"
#include "agent/components/attach_keeper.h"
#include "agent/components/component.h"
#include "agent/diag/diagnostics.h"
#include "agent/diag/log_tail.h"
#include "agent/files/file_exports.h"
#include "agent/files/file_imports.h"
#include "agent/lan/export_handoff.h"
#include "agent/lan/lan_path.h"
#include "agent/local_state/local_state.h"
#include "agent/mdns/neighbours.h"
#include "agent/probes/probes.h"
#include "agent/relays/relays.h"
#include "agent/sessions/device_sessions.h"
#include "agent/sharing/sharing.h"
#include "agent/tools/tool_paths.h"
#include "agent/tools/usbip.h"
#include "agent/update/self_update.h"
#include "agent/window_client/window_client.h"
#include "agent/volumes/storage_release.h"
#include "base/strings.h"
#include "platform/host.h"

namespace dorv::app {

namespace {

// The keeper found a usbipd-win it does not manage, whose firewall rules stay as they are.
std::function<bool()> foreignExporter(const std::shared_ptr<agent::Keeper>& keeper) {
  // The weak pointer keeps this callback from prolonging the keeper's life. Once the keeper is
  // gone, or while it lists no "exporter", the answer is false.
  return [weak = std::weak_ptr<agent::Keeper>(keeper)] {
    auto live = weak.lock();
    if (!live) return false;
    auto states = live->States();
    auto it = states.find("exporter");
    // Only the beginning is compared, so a state with more text after "foreign" counts too.
    return it != states.end() && startsWith(it->second, "foreign");
  };
}

// The subsystems share them with diagnostics; the core holds them all for as long.
agent::DiagSources diagSources(const agent::DeviceSessions& sessions, const std::shared_ptr<agent::Sharing>& sharing,
                               const std::shared_ptr<agent::LanPath>& lan) {
  agent::DiagSources s;
  // The sources are callbacks, not values, so a report reads the counts as they are when it is
  // made.
  s.imports = [imports = sessions.imports] { return static_cast<int64_t>(imports->sessionCount()); };
  s.exports = [exports = sessions.exports] { return static_cast<int64_t>(exports->sessionCount()); };
  s.devices = [sharing] { return sharing->deviceCount(); };
  s.denied = [sharing] { return sharing->deniedCount(); };
  s.lanState = [lan] { return lan->published().state; };
  // The signals object is fetched once, when this callback is made, and kept by it; only
  // restartPending() is asked anew.
  s.rebootPending = [signals = agent::nativeHostSignals()] { return signals->restartPending(); };
  s.exporterVersion = [] { return agent::tools::versionOf(agent::tools::usbipdExe()); };
  s.importerVersion = [] { return agent::tools::importerVersion(); };
  s.logPath = agent::logFilePath;
  return s;
}

// What an update waits for and stops while it hands over: the device and file sessions.
agent::update::Workload updateWorkload(const agent::DeviceSessions& sessions,
                                       const std::shared_ptr<agent::files::FileImports>& files) {
  agent::update::Workload work;
  work.sessions = [imports = sessions.imports, exports = sessions.exports, files] {
    // Two imports, one export and one active file copy give 4. Both device directions count, since
    // an update interrupts either.
    return static_cast<int>(imports->briefs().size() + exports->briefs().size() + files->active());
  };
  // All three must get the same flag, for switching on as well as off; one left out would not know
  // of the restart.
  work.setRestarting = [imports = sessions.imports, exports = sessions.exports, files](bool on) {
    imports->setRestarting(on);
    exports->setRestarting(on);
    files->setRestarting(on);
  };
  work.flushImports = [imports = sessions.imports](Context limit) -> Task<agent::update::FlushOutcome> {
    // Waits for the imports to be flushed within the given context, and hands on the number of
    // devices and whether the flush finished.
    const auto flushed = co_await imports->flushImportsWait(std::move(limit));
    co_return agent::update::FlushOutcome{flushed.devices, flushed.finished};
  };
  return work;
}

}  // namespace

std::shared_ptr<agent::Agent> assembleAgent(asio::any_io_executor executor, agent::AgentConfig cfg,
                                            std::shared_ptr<agent::Keeper> keeper,
                                            agent::HostFacts facts) {
  // The core comes first because most subsystems take a reference to it or its executor.
  auto core = agent::Agent::New(std::move(executor), std::move(cfg), std::move(facts));
  core->add(std::make_shared<agent::LocalState>(*core));
  core->add(std::make_shared<agent::WindowClient>());
  auto relays = std::make_shared<agent::Relays>(*core);
  core->add(relays);
  core->add(std::make_shared<agent::WatchedApps>(*core));
  // Created here because sharing and the device sessions need its parts; the core gets it further
  // down.
  auto storage = std::make_shared<agent::volumes::StorageRelease>(core->executor());
  auto sharing = std::make_shared<agent::Sharing>(*core, agent::Shares::load(), storage->hostVolumes());
  core->add(sharing);
  auto sessions = agent::addDeviceSessions(*core, *sharing, *relays, storage->hostVolumes(),
                                           storage->importEject());
  // The core is captured by reference: it holds the probes, and a shared pointer back to it would
  // form a cycle that keeps both alive.
  auto probes = std::make_shared<agent::Probes>(
      core->executor(), [&agent = *core](proto::Msg m) { return agent.send(std::move(m)); });
  core->add(probes);
  auto listenerHooks = agent::lan::exportHooks(sessions.exports);
  // The probes must add their hooks before the set is moved into the LAN path below.
  probes->addTo(listenerHooks);
  auto lanOptions = agent::LanOptions::native(foreignExporter(keeper));
  // The neighbours need the LAN port, so they are built while lanOptions is still here; dialOrder
  // is likewise set before the options are moved away.
  auto neighbours = std::make_shared<agent::Neighbours>(core->executor(), agent::MdnsOptions::native(lanOptions.port));
  core->add(neighbours);
  lanOptions.dialOrder = [neighbours](const proto::Lan& offer) { return neighbours->neighborFirst(offer); };
  auto lan = std::make_shared<agent::LanPath>(*core, std::move(listenerHooks), std::move(lanOptions));
  core->add(lan);
  // Device imports and file copies share this dialer. It can be handed over only now, as the LAN
  // path itself needs hooks from the already built device sessions.
  agent::LanDialer lanDial = [lan](Context ctx, std::string session, proto::Lan offer) {
    return lan->dial(std::move(ctx), std::move(session), std::move(offer));
  };
  sessions.imports->setLanDialer(lanDial);
  auto files = std::make_shared<agent::files::FileImports>(*core, *relays, lanDial, plat::host().files,
                                                         agent::files::filesDir());
  core->add(files);
  core->add(std::make_shared<agent::files::FileExports>(*core, *sharing, *sessions.exports, plat::currentHost()));
  // The device sessions were built before the file copies existed, so the way to drop a session's
  // files is supplied afterwards.
  sessions.sessions->setDropFiles([files](std::string session) -> Task<std::optional<int64_t>> {
    co_return files->dropFiles(session);
  });
  // Weak references: the core holds the sessions, and the keeper outlives the core.
  agent::Keeper::Busy sessionsRun = [weakSessions = std::weak_ptr<agent::Sessions>(sessions.sessions),
                                     weakFiles = std::weak_ptr<agent::files::FileImports>(files)] {
    auto devices = weakSessions.lock();
    auto copies = weakFiles.lock();
    // Either kind of work makes the agent busy; a subsystem that is already gone counts as idle.
    return (devices && devices->busy()) || (copies && copies->busy());
  };
  core->add(storage);
  auto diagnostics = std::make_shared<agent::Diagnostics>(*core, diagSources(sessions, sharing, lan));
  core->add(diagnostics);
  core->add(std::make_shared<agent::update::SelfUpdate>(
      *core, updateWorkload(sessions, files),
      agent::update::UpdateSetup::builtIn(*core, [] { return plat::host().env->exePath(); })));
  // Comes last, as it needs the finished busy check and the diagnostics that send the log.
  agent::attachKeeper(core, keeper, std::move(sessionsRun), [diagnostics] { return diagnostics->sendLog(); });
  return core;
}

}  // namespace dorv::app
