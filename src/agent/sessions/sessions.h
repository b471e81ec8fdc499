#pragma once

// What spans the imports and exports of this computer's device sessions: "session.detach"
// (import half first, then a file import, then the export half), the sessions kept while the
// control channel is down (those whose stream runs over the LAN: listed in the next hello as
// held, continued on "session.restored", ended at their deadline), and the flush of imported
// volumes on "server.restart".

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent/control/agent.h"
#include "agent/sessions/exports.h"
#include "agent/sessions/imports.h"
#include "base/task_group.h"

namespace dorv::agent {

// Ends the file import of a session: its generation, or none when it had none.
using DropFiles = std::function<Task<std::optional<int64_t>>(std::string session)>;

class Sessions final : public Subsystem, public std::enable_shared_from_this<Sessions> {
 public:
  Sessions(Agent& agent, Imports& imports, Exports& exports);

  std::vector<std::pair<std::string, Handler>> handlers() override;
  Task<void> run(Context ctx) override;
  void connected(Context connection, TaskGroup& tasks) override;
  Task<void> addToHello(proto::Msg& hello) override;
  Task<void> stopped() override;

  void setDropFiles(DropFiles drop) { dropFiles_ = std::move(drop); }

  Task<void> onDetach(std::string session, bool force);
  // The control channel is lost: LAN sessions are kept for a while, the others end now.
  Task<void> cleanupAll();
  // Ends kept sessions whose deadline has passed.
  Task<void> dropKept();
  std::vector<proto::Held> held() const;
  bool kept(const std::string& session) const;
  // A session is in progress (the component keeper holds back steps that disturb USB meanwhile).
  bool busy() const;

 private:
  Task<void> detachLater(proto::Msg m);
  Task<void> onRestored(proto::Msg m);
  Task<void> onServerRestart();
  Task<void> dropKeptAfter(timing::Duration wait);
  // A detach; with `stopping`, the agent's last one, whose eject ends with that window.
  Task<void> endSession(std::string session, bool force, std::optional<Context> stopping);
  // The agent's run has ended: it is on its way out, not only off the channel.
  bool stopping() const;

  Agent& agent_;
  Imports& imports_;
  Exports& exports_;
  DropFiles dropFiles_;
  Context life_ = Context::background().withCancel();  // ends when the agent stops
  TaskGroup tasks_;  // detaches and the deadlines of kept sessions; joined when the agent stops

  mutable std::mutex mu;
  std::map<std::string, timing::TimePoint> kept_;  // (lock) session id → deadline
  std::optional<Context> running_;                  // (lock) the agent's run, once it started
};

}  // namespace dorv::agent
