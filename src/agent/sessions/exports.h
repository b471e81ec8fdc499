#pragma once

// Export sessions: a device of this computer served to a remote importer. "session.export"
// waits until usbipd-win has the device bound and free, registers the export and answers
// "exporter_ready"; each stream announced for it ("stream.open", or a LAN connection handed
// over) passes the USB/IP gate, with a peer key the E2E responder, and is piped to usbipd.
// Exports whose device left usbipd's state are ended; detaches and the lost control channel
// come through the session coordinator.

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "agent/control/agent.h"
#include "agent/relays/relays.h"
#include "agent/sessions/export_record.h"
#include "agent/sharing/exports_view.h"
#include "agent/sharing/sharing.h"
#include "agent/tools/host_volumes.h"
#include "base/task_group.h"

namespace dorv::agent {

// The session was detached while its export was being prepared; never reported.
extern const Error kExportGone;  // "export gone"

// What the coordinator needs to know of an export (or of a session still waiting for its
// device) to keep it while the channel is down.
struct ExportBrief {
  std::string session;
  int64_t gen = 0;
  std::string busid;
  bool overLan = false;  // a LAN device export whose latest pipe came over the LAN
};

class Exports final : public Subsystem,
                      public ExportsView,
                      public std::enable_shared_from_this<Exports> {
 public:
  Exports(Agent& agent, Sharing& sharing, Relays& relays, tools::HostVolumes volumes);

  std::vector<std::pair<std::string, Handler>> handlers() override;

  std::set<std::string> exportedBuses() const override;
  bool exportingBus(std::string_view busid) const override;
  Task<void> reconcileExports(std::vector<proto::Device> devices) override;
  // The same against a given time.
  Task<void> reconcileAt(std::vector<proto::Device> devices, timing::TimePoint now);

  // Serves one stream of the session's export to its end; `path` is "internet" or "lan" (the
  // LAN listener hands over connections it authenticated with the export's `lanKey`).
  Task<void> pipeExport(std::string session, std::shared_ptr<Export> ex,
                        std::shared_ptr<net::Stream> stream, std::string path);
  // The registered export of a session, or null.
  std::shared_ptr<Export> exportOf(const std::string& session) const;
  // Registers a started export (a file export comes ready from its own subsystem).
  Error addExport(const std::string& session, std::shared_ptr<Export> ex);

  // Whether a pipe to usbipd is live for the bus id.
  bool streaming(const std::string& busid) const;
  // True once no pipe is live for the bus id, false when `longest` passed first.
  Task<bool> awaitUnstreamed(std::string busid, timing::Duration longest);

  // The export half of "session.detach": a wait for the device ends silently; the record goes
  // at once, its streams shortly after, and a device no longer shared is unbound once its
  // pipes are over.
  Task<void> endExport(std::string session);

  // An export is registered or waiting for its device (the component keeper holds back steps
  // that disturb USB meanwhile).
  bool busy() const;
  size_t sessionCount() const;

  // While the agent hands over to a new version, new exports are refused.
  void setRestarting(bool on);

  // Every export and every session waiting for its device.
  std::vector<ExportBrief> briefs() const;
  // Waits for the announced streams, replies, delayed closes and unbinds under way.
  Task<void> join();

 private:
  Task<void> onExport(Context ctx, proto::Msg m);
  Task<void> onOpen(Context ctx, proto::Msg m);
  Task<void> serveAnnounced(proto::Msg open, std::shared_ptr<Export> ex);
  Task<void> fail(std::string session, int64_t gen, Error err);

  Task<Result<proto::Device>> awaitShared(Context ctx, std::string busid, std::string session);
  Task<bool> claimExport(Context ctx, std::string session, std::shared_ptr<Export> ex, bool held);
  Task<Error> awaitFree(Context ctx, std::string session, std::shared_ptr<Export> ex);
  bool exportLive(const std::string& session, const std::shared_ptr<Export>& ex) const;
  bool settlingFor(const std::string& session) const;

  Task<Result<std::unique_ptr<net::Stream>>> dialStream(Context ctx, const proto::Msg& open);
  Task<bool> track(std::string session, std::shared_ptr<Export> ex,
                   std::vector<std::shared_ptr<net::Stream>> streams);
  Task<std::shared_ptr<net::Stream>> secure(std::string session, std::shared_ptr<Export> ex,
                                            std::shared_ptr<net::Stream> stream, std::string path);
  void countPipe(const std::shared_ptr<Export>& ex, int by);
  Task<void> serveFilesExport(std::string session, std::shared_ptr<Export> ex,
                              std::shared_ptr<net::Stream> stream, std::string path);
  Task<void> onReply(std::string session, std::shared_ptr<Export> ex, uint32_t status,
                     bool importReply, int64_t ms);
  Task<void> step(std::string session, int64_t gen, std::string error);

  Task<void> closeLater(std::vector<std::shared_ptr<net::Stream>> conns);
  Task<void> unbindAfter(std::shared_ptr<Export> ex);

  Agent& agent_;
  Sharing& sharing_;
  Relays& relays_;
  const tools::HostVolumes volumes_;
  TaskGroup background_;  // announced streams, replies, delayed closes and unbinds

  mutable std::mutex mu;  // never held with an export's own lock
  std::map<std::string, std::shared_ptr<Export>> exports;  // (lock) by session id
  std::set<std::string> settling;  // (lock) sessions waiting for their device
  std::map<std::string, int> pipes;  // (lock) live pipes by bus id
  bool restarting = false;           // (lock)
};

}  // namespace dorv::agent
