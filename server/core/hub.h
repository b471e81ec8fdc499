#pragma once

// The live side of the server: connected agents, device sessions, and streams waiting for
// their other end. Everything here runs on the server's single executor, so nothing is locked.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "base/async.h"
#include "base/task_group.h"
#include "base/timing.h"
#include "net/server/websocket.h"
#include "proto/records.h"
#include "server/core/account_settings.h"
#include "server/core/probes.h"
#include "server/core/store.h"
#include "server/core/traffic.h"

namespace dorv::server {

// Unix seconds of the system's clock.
int64_t systemUnixTime();

// The JSON body of a refusal: {"error": code}.
std::string errorBody(const std::string& code);

struct HubOptions {
  std::string publicUrl;  // "https://host:8443": pairing pages and the built-in relay
  bool relay = false;     // offer the built-in relay to agents
  bool anonymous = true;  // allow "/v1/anon/register"
  timing::Duration joinTimeout = std::chrono::seconds(20);      // a stream waiting for its peer
  timing::Duration heldTimeout = std::chrono::seconds(150);     // a dropped agent's sessions
  // A session ended gently: the exporter keeps its half until the importer reports it has
  // detached (its safe eject writes through the exporter's device), at most this long.
  timing::Duration importerDetachTimeout = std::chrono::seconds(150);
  timing::Duration pairingLifetime = std::chrono::minutes(10);  // a pairing code
  // Unix seconds, against which pairing codes expire; tests pass a time they move.
  std::function<int64_t()> unixTime = systemUnixTime;
};

struct AgentLink {
  std::string machine;
  std::shared_ptr<net::server::WebSocket> ws;
  uint64_t serial = 0;
  // From the last hello: what the peer of a session needs.
  std::string e2e, lanCert, lanPeer;
  std::vector<std::string> lanAddrs;
  int64_t lanPort = 0;
  bool helloSeen = false;
};

struct DeviceSession {
  std::string id;
  int64_t gen = 0;
  std::string account, exporter, importer, busid, model;
  std::string lanKey;
  std::string relayTicket;  // the importer's ticket for the built-in relay; empty without one
  std::string state;        // the last state an agent reported
  std::string error;        // the text that came with it ("DEVICE_BUSY", busy programs, ...)
  bool attached = false;    // "session.attach" (or "files.attach") went out
  bool files = false;       // a file session: the exporter serves files, the importer copies
  std::string step;         // the sub-state of the last "step" report ("setup", "busy", ...)
  std::string path;         // the way the importer's stream went ("lan", "relay", "internet")
  std::shared_ptr<Traffic> traffic = std::make_shared<Traffic>();  // shared with its pipes
  // Agents that dropped while the session ran; each must hold it in its next hello.
  std::map<std::string, timing::Clock::time_point> awaiting;
};

// A "files.req" waiting for its "files.resp"; the asking handler sleeps on `wake`.
struct PendingFilesReq {
  std::string session;
  std::optional<proto::Msg> resp;
  std::shared_ptr<asio::steady_timer> wake;
};

// One end of a stream waiting for the other. The waiting handler sleeps on `wake`; the
// joining handler pipes both ends and cancels `wake` when the pipe is over.
struct PendingStream {
  std::string session;
  std::string token;  // one-time token of a server stream (empty for a relay stream)
  std::shared_ptr<net::server::WebSocket> waiting;
  bool joined = false;
  bool finished = false;
  std::shared_ptr<asio::steady_timer> wake;
};

// What the release side of the server hears of the agents.
struct AgentEvents {
  // After a hello has been handled (its welcome sent, its held sessions restored); `first` on
  // the first hello of a connection, the one an agent says as it connects.
  std::function<Task<void>(std::string machine, proto::Info info, bool first)> hello;
  // The agent is about to restart into a new build ("agent.restarting"); it is answered once
  // this has run.
  std::function<Task<void>(std::string machine)> restarting;
};

class Hub {
 public:
  Hub(asio::any_io_executor executor, Store& store, HubOptions options);
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  Store& store() { return store_; }
  NeighbourProbes& probes() { return probes_; }
  const HubOptions& options() const { return options_; }
  asio::any_io_executor executor() const { return executor_; }

  // Control channel of one agent: registers it, reads until it ends, then lets it go.
  Task<void> serveAgent(Machine machine, std::shared_ptr<net::server::WebSocket> ws);
  bool online(const std::string& machine) const { return agents_.count(machine) != 0; }
  std::vector<std::string> onlineMachines() const;
  // The live sessions of which the machine is one end.
  std::vector<DeviceSession> sessionsOf(const std::string& machine) const;
  void setEvents(AgentEvents events) { events_ = std::move(events); }
  // The account's settings for the computer, as told at each connection.
  proto::Msg welcomeFor(const Machine& machine);
  const AgentLink* agent(const std::string& machine) const;
  // Drops the machine's control channel (unlink, removal).
  void disconnect(const std::string& machine);

  // Account actions; the status and JSON answer of the account API.
  struct Answer {
    int status;
    std::string body;
  };
  Task<Answer> connect(const Account& account, const std::string& busid,
                       const std::string& exporter, const std::string& importer);
  // Ids are taken by value here and below: a caller may pass one that lives in the session
  // being ended.
  Task<Answer> disconnectSession(const Account& account, std::string session);
  // A device by bus id (`special`: the person agreed to share a special device), or every
  // device on a physical port.
  struct ShareOrder {
    std::string machine;
    std::string busid;
    std::string port;
    bool on = false;
    bool special = false;
  };
  Task<Answer> share(const Account& account, ShareOrder order);
  std::string stateJson(const Account& account);
  // The account's live sessions and, for a while, the failed ones.
  void visitSessions(const std::string& account, const std::function<void(const DeviceSession&)>& visit) const;

  // Called after anything an account's state shows may have changed: an agent came or went,
  // reported, a session began or ended, traffic moved.
  void onChange(std::function<void()> changed) { changed_ = std::move(changed); }
  // Samples every session's traffic; tells onChange when a rate moved.
  void sampleTraffic();

  // Account settings (the welcome's switches): a change is saved, then every online computer
  // of the account gets a new welcome.
  AccountSettings settings(const std::string& account);
  Task<Answer> changeSettings(const Account& account, const nlohmann::json& patch);
  // Watches the store for settings saved by another process (admin commands) until the hub
  // ends, and welcomes the account's computers again.
  void watchSettings();

  // Diagnostics: what a computer of the account last sent; its diagnostic mode, told at once
  // when it is connected; a request for its log, which it sends when in diagnostic mode.
  Answer diagnosticsOf(const Account& account, const std::string& machine);
  Task<Answer> setDiag(const Account& account, std::string machine, bool on);
  Task<Answer> askLog(const Account& account, std::string machine);

  // File sessions. `openFiles` reuses the live file session of the same device and computers,
  // else starts one; it answers once the importer is connected, or with why it failed.
  Task<Answer> openFiles(const Account& account, std::string busid, std::string exporter,
                         std::string importer);
  // One request of the web client ("list", "get" or "status") passed to the importer; its
  // answer as the importer gave it.
  Task<Answer> filesRequest(const Account& account, std::string session, std::string op,
                            std::string path);

  // Streams: the importer's "/v1/stream", the exporter's join, the relay's two ends.
  // The session exists and `machine` is its importer.
  bool sessionKnown(const std::string& session, const std::string& machine) const;
  Task<void> serveImporterStream(const std::string& machine, const std::string& session,
                                 std::shared_ptr<net::server::WebSocket> ws);
  // 0 when joined and piped; otherwise the HTTP status to refuse the upgrade with.
  int findExporterStream(const std::string& machine, const std::string& stream,
                         const std::string& token);
  Task<void> joinExporterStream(const std::string& stream, std::shared_ptr<net::server::WebSocket> ws);
  bool relayTicketValid(const std::string& ticket) const;
  Task<void> serveRelayImporter(const std::string& ticket, const std::string& stream,
                                std::shared_ptr<net::server::WebSocket> ws);
  // The stream an exporter's relay ticket opens, or empty.
  std::string relayStreamFor(const std::string& ticket);
  Task<void> joinRelayExporter(const std::string& stream, std::shared_ptr<net::server::WebSocket> ws);

  Task<Error> sendTo(const std::string& machine, const std::string& json);
  Task<Error> sendTo(const std::string& machine, const proto::Msg& msg);

  bool relayStreamTaken(const std::string& stream) const { return relayStreams_.count(stream) != 0; }

  // Streams waiting or piping, and exporter tickets not yet used.
  size_t pendingStreams() const {
    return streams_.size() + relayStreams_.size() + exporterTickets_.size();
  }
  size_t sessionCount() const { return sessions_.size(); }
  // The live session with this id, or null.
  const DeviceSession* session(const std::string& id) const;

 private:
  Task<void> onMessage(AgentLink& link, const std::string& text);
  Task<void> onHello(AgentLink& link, const proto::Msg& hello);
  Task<void> rewelcome(std::string account);
  Task<void> settingsWatch();
  void changed() const {
    if (changed_) changed_();
  }
  void onDiagnostics(const std::string& machine, const proto::Msg& msg);
  // 404 unless the machine is the account's.
  std::optional<Answer> notTheAccounts(const Account& account, const std::string& machine);
  // The built-in relay as agents are told of it; with a ticket for one side of a session.
  proto::Relay builtinRelay(std::string ticket) const;
  Task<void> onSessionState(AgentLink& link, const proto::Msg& report);
  Task<void> onStreamWant(AgentLink& link, const std::string& session, const std::string& stream,
                          int64_t gen);
  Task<void> sendAttach(DeviceSession& s);
  // Why a session between these two computers of the account cannot be made (404 or 400), or
  // none; the exporter's record when it can.
  std::variant<Machine, Answer> sessionEnds(const Account& account, const std::string& busid,
                                            const std::string& exporter, const std::string& importer);
  // A new session's id, generation, LAN key and relay ticket.
  DeviceSession newSession(const Account& account, const std::string& exporter,
                           const std::string& importer, const std::string& busid);
  Task<Answer> awaitFilesReady(std::string session);
  void onFilesResp(const AgentLink& link, const proto::Msg& resp);
  // Without `force` and unless the importer ended it itself, the exporter is told only once
  // the importer has detached.
  Task<void> endSession(std::string id, bool force, bool byImporter = false);
  // Tells the exporter of an ended session once its importer is done detaching.
  Task<void> detachExporterAfter(std::string id, std::string exporter, proto::Msg detach, Context importerDone);
  // Keeps a failed session for the account's state; forgets the old ones.
  void keepFailed(DeviceSession s);
  // Sends where a failure needs only a log line: the agent's link is ending, and its next
  // hello starts over.
  Task<void> tell(std::string machine, proto::Msg msg);
  void agentGone(const std::string& machine, uint64_t serial);
  Task<void> expireAwaiting(std::string session, std::string machine);
  PendingStream pending(std::string session, std::string token,
                        std::shared_ptr<net::server::WebSocket> ws);
  Task<void> waitForPeer(std::map<std::string, PendingStream>& table, const std::string& stream);
  Task<void> pipe(std::map<std::string, PendingStream>& table, const std::string& stream,
                  std::shared_ptr<net::server::WebSocket> joiner);

  asio::any_io_executor executor_;
  Store& store_;
  HubOptions options_;
  uint64_t nextSerial_ = 1;
  int64_t lastGen_ = 0;
  std::map<std::string, AgentLink> agents_;
  std::map<std::string, DeviceSession> sessions_;
  // Sessions that ended failed, oldest first: the account still sees why for a while.
  std::deque<std::pair<DeviceSession, timing::Clock::time_point>> failed_;
  std::map<std::string, PendingStream> streams_;       // server streams by stream id
  std::map<std::string, PendingStream> relayStreams_;  // relay streams by stream id
  std::map<std::string, std::string> exporterTickets_; // relay ticket -> stream id
  // Sessions ended gently whose importer is still detaching, by id.
  struct ImporterDetaching {
    std::string importer;
    int64_t gen = 0;
    // Ended by its "detached" (or "failed") report, or when it goes offline.
    Context done = Context::background();
  };
  std::map<std::string, ImporterDetaching> importerDetaching_;
  std::map<std::string, PendingFilesReq> filesReqs_;   // by the request's stream id
  NeighbourProbes probes_;
  Context life_ = Context::background().withCancel();  // ends with the hub
  TaskGroup tasks_;  // the holds of sessions whose agent went away
  std::function<void()> changed_;
  std::map<std::string, int64_t> settingsSeen_;  // the revision each account's computers were welcomed with
  AgentEvents events_;
};

}  // namespace dorv::server
