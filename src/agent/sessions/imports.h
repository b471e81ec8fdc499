#pragma once

// Import sessions: a remote device used on this computer. usbip-win2 attaches only from a
// USB/IP server it reaches over TCP, so each import listens on 127.0.0.1, has usbip-win2 attach
// from there, and pipes every connection it makes out to the exporter: over the LAN when that
// works, else a relay, else the server's stream, end-to-end encrypted with a peer key.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/control/agent.h"
#include "agent/relays/relays.h"
#include "agent/sessions/import_eject.h"
#include "agent/sessions/import_ready.h"
#include "agent/sessions/import_record.h"
#include "agent/sessions/lan_dialer.h"
#include "base/task_group.h"

namespace dorv::agent {

// What the coordinator needs to know of an import to keep it while the channel is down.
struct ImportBrief {
  std::string session;
  int64_t gen = 0;
  std::string busid;
  int vport = 0;
  bool overLan = false;  // its stream runs over the LAN
};

struct FlushedImports {
  int devices = 0;        // attached imports whose volumes were flushed
  bool finished = true;  // every flush ended before the limit
};

class Imports final : public Subsystem, public std::enable_shared_from_this<Imports> {
 public:
  Imports(Agent& agent, Relays& relays, ImportEject eject);

  std::vector<std::pair<std::string, Handler>> handlers() override;
  Task<void> run(Context ctx) override;

  // Ends the import of a session: safe eject unless forced, the listener closed, the port
  // detached. The removed import's generation, or none when the session had none or another
  // detach is ending it already (a forced one then cuts that detach's eject short).
  Task<std::optional<int64_t>> cleanupImport(std::string session, bool force);
  // The same as the agent stops: the safe eject, without the open-files warning, gives up when
  // `window` ends and the device is taken by force.
  Task<std::optional<int64_t>> stopImport(std::string session, Context window);
  // The agent stops: detaches already under way give nobody more time to close files, and
  // every eject still running ends with `window`.
  void stopping(Context window);

  // Every import that is not being detached.
  std::vector<ImportBrief> briefs() const;
  // The import's generation when the session has one.
  std::optional<int64_t> genOf(const std::string& session) const;

  // Flushes the volumes of every attached import, without waiting; how many.
  int flushImports();
  // The same, waiting until every flush has finished or `limit` ends (which cuts them short).
  Task<FlushedImports> flushImportsWait(Context limit);

  void setLanDialer(LanDialer dialer) { lanDialer_ = std::move(dialer); }
  // While the agent hands over to a new version, new imports are refused.
  void setRestarting(bool on);
  size_t sessionCount() const;
  // Waits for the imports' own tasks (listeners, connections, reports) once all have ended.
  Task<void> join();

 private:
  Task<void> onAttach(Context ctx, proto::Msg m);
  Task<void> attach(std::string session, std::shared_ptr<Import> imp);
  Task<std::optional<int64_t>> endImport(std::string session, bool force,
                                         std::optional<Context> stopping,
                                         std::shared_ptr<Import> only = nullptr);
  // The session's import, now marked gone, for the one detach that ends it; null when there is
  // none, it is not `only`, or it is being ended already.
  std::shared_ptr<Import> takeForEnd(const std::string& session, bool force,
                                     const std::shared_ptr<Import>& only, const Context& ejectsEnd);
  // The import failed: it ends by force and "failed" is its last report, unless a detach has
  // taken it meanwhile, whose "detached" is.
  Task<void> failImport(std::string session, std::shared_ptr<Import> imp, Error err);
  Task<void> fail(std::string session, int64_t gen, Error err);
  Task<void> report(proto::Msg m);
  Task<void> step(std::string session, int64_t gen, std::string_view name, int tries,
                  std::string error);

  bool importGone(const std::string& session, const std::shared_ptr<Import>& imp) const;
  // The virtual ports of the imports that are attached and not being ended.
  std::vector<int> attachedPorts() const;
  // True when the whole pause passed and the import is still wanted.
  Task<bool> pauseImport(Context ctx, std::string session, std::shared_ptr<Import> imp,
                         timing::Duration pause);
  Task<Result<int>> attachRetry(Context ctx, std::string session, std::shared_ptr<Import> imp);
  Task<bool> adoptVport(std::string session, std::shared_ptr<Import> imp, int vport);
  Task<Readiness> waitReady(Context ctx, std::string session, std::shared_ptr<Import> imp);
  Task<void> quickReattach(std::string session, std::shared_ptr<Import> imp, timing::Duration lived);

  Task<void> serveLocal(std::string session, std::shared_ptr<Import> imp);
  Task<void> serveConnection(std::string session, std::shared_ptr<Import> imp,
                             std::shared_ptr<net::Stream> local);
  struct Remote;
  Task<std::optional<Remote>> reachExporter(Context ctx, std::string session,
                                            std::shared_ptr<Import> imp);
  Task<void> reportPath(std::string session, std::shared_ptr<Import> imp, std::string path,
                        std::string reason, int64_t setupMs, std::string relayName,
                        int64_t rttMicros);
  OpenWarn warnOpen(std::string session, int64_t gen);

  Agent& agent_;
  Relays& relays_;
  const ImportEject eject_;
  LanDialer lanDialer_;
  TaskGroup tasks_;  // attaches, listeners, their connections, byte reports, flushes

  const Context leaving_ = Context::background().withCancel();     // ends as the agent stops
  const Context ejectsEnd_ = Context::background().withCancel();   // ends with the stop's window

  mutable std::mutex mu;  // never held across a wait
  std::map<std::string, std::shared_ptr<Import>> imports;  // (lock) by session id
  bool restarting = false;                                  // (lock)
  std::optional<Context> running_;                          // (lock) the agent's run, once it started
  Context::Subscription windowLink_;                        // (lock) ends `ejectsEnd_` with the window
};

}  // namespace dorv::agent
