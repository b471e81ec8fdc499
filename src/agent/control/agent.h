#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/experimental/channel.hpp>

#include "agent/control/host_facts.h"
#include "base/async.h"
#include "net/websocket.h"
#include "proto/records.h"
#include "relay/rtt_table.h"

namespace dorv::agent {

// What the agent is built from; fixed for its life.
struct AgentConfig {
  std::string Server;
  std::string Token;
  std::vector<std::string> AllowClasses;
  bool AllowInternal = false;
  bool ShareOnly = false;
  bool RequireE2E = false;
};

// Calls into the subsystems that "welcome" and the connection feed. Each is optional: a
// subsystem that is not part of this build leaves its hook empty.
struct AgentHooks {
  // Component keeper: which roles the account switched off.
  std::function<void(bool exporterOff, bool importerOff)> setRolesOff;
  // Device policy: the account's allow list and lenient switch.
  std::function<void(const std::vector<std::string>& allow, bool lenient)> setAllow;
  // The public machine file beside agent.json.
  std::function<Error(const std::string& server, const std::string& machine,
                      const std::string& name, const std::string& account)>
      writeMachineFile;
  // Makes a new claim secret; hello carries its hash.
  std::function<Error()> rotateClaim;
  // Tears down import and export state after the channel is lost.
  std::function<void()> cleanupSessions;
};

// Opens a WebSocket; the real dialer unless a test replaces it.
using WsDialer = std::function<Task<net::WsDial>(Context, std::string url, net::WsDialOptions)>;
// Measures the round trip to a URL in milliseconds (0: unreachable); relay::probe unless a
// test replaces it.
using Prober = std::function<Task<int64_t>(Context, std::string url)>;

// The agent core: the control channel to the coordination server and the state shared by the
// sessions. Built once per paired configuration; every task it starts holds it alive.
class Agent : public std::enable_shared_from_this<Agent> {
 public:
  static std::shared_ptr<Agent> New(asio::any_io_executor executor, AgentConfig cfg,
                                    HostFacts facts = HostFacts::native(), AgentHooks hooks = {});

  // Connects and reconnects until `ctx` ends (its error) or the server removed this computer
  // (kMachineRevoked).
  Task<Error> Run(Context ctx);

  // The base URL every request to the coordination server starts with.
  std::string server() const;
  // A download URL on one of the maker's hosts moved to the server actually reached.
  std::string rehost(const std::string& url) const;
  Task<Result<std::shared_ptr<net::WebSocket>>> dial(Context ctx, std::string base,
                                                     std::string path,
                                                     std::map<std::string, std::string> query);

  // Sends one message on the control channel; dropped when no channel is up.
  Task<void> send(proto::Msg m);
  Task<void> state(std::string session, int64_t gen, std::string state, Error err, int port);
  Task<void> hello();
  Task<void> helloIfConnected();

  // The dispatcher; runs in a task of its own for each received message.
  Task<void> handle(Context ctx, proto::Msg m);

  void setWatch(const std::vector<std::string>& names);
  Task<void> appsLoop(Context ctx);

  // Relays and session streams (relays.cpp).
  void setRelays(const std::vector<proto::Relay>& offered);
  Task<void> rttLoop(Context ctx);
  std::optional<relay::RttMap> rttCopy() const;
  // A session stream through the coordination server; lives as long as `ctx`.
  Task<Result<std::unique_ptr<net::Stream>>> serverStream(Context ctx,
                                                          std::map<std::string, std::string> query);
  // A stream through a relay; `streamId` is empty on the exporting side.
  Task<Result<std::unique_ptr<net::Stream>>> dialRelay(Context ctx, proto::Relay relay,
                                                       std::string streamId);
  // The importer's relay stream, claimed with "stream.want" and acknowledged by the relay.
  Task<Result<std::unique_ptr<net::Stream>>> importRelay(Context ctx, std::string session,
                                                         int64_t gen, proto::Relay relay);

  // The hook that ends the process with exit code 3 (the service manager restarts it).
  std::function<void()> Restart;

  // Test seams.
  void setDialer(WsDialer dialer) { dialer_ = std::move(dialer); }
  void setProber(Prober prober) { prober_ = std::move(prober); }
  std::vector<proto::Relay> relayList() const;
  // Consumes a pending RTT wake-up; true when there was one.
  bool takeRelayKick() { return relayKick.try_receive([](boost::system::error_code) {}); }
  bool connectedOnce() const { return connected_.load(); }
  int64_t reconnects() const { return reconnects_.load(); }
  bool lenient() const;
  bool welcomed() const;
  std::vector<std::string> watchList() const;

 private:
  Agent(asio::any_io_executor executor, AgentConfig cfg, HostFacts facts, AgentHooks hooks);

  struct Outcome {
    bool connected = false;
    Error err;
  };
  Task<Outcome> session(Context ctx, std::string base);
  Task<void> keepAlive(Context ctx, std::shared_ptr<net::WebSocket> ws);
  Task<Error> readLoop(Context ctx, std::shared_ptr<net::WebSocket> ws);
  Task<void> readUntilDone(Context ctx, std::shared_ptr<net::WebSocket> ws, Error& out);
  void cleanupAll();
  Task<void> onWelcome(proto::Msg m);
  Task<void> measureRtt(Context ctx);
  void onSessionRestored(const proto::Msg& m);

  // Handlers of the sessions, files, LAN, components, diagnostics, update and sharing
  // subsystems; each does nothing until its subsystem is built in.
  Task<void> onExport(Context ctx, proto::Msg m);
  Task<void> onOpen(Context ctx, proto::Msg m);
  Task<void> onAttach(Context ctx, proto::Msg m);
  Task<void> onDetach(std::string session, bool force);
  Task<void> flushImports();
  Task<void> onFilesExport(Context ctx, proto::Msg m);
  Task<void> onFilesAttach(proto::Msg m);
  Task<void> onFilesReq(proto::Msg m);
  Task<void> onProbeAsk(proto::Msg m);
  void expectProbe(const std::string& token);
  Task<void> onUpdate(Context ctx, proto::Manifest update);
  void retryComponents();
  Task<void> sendLog();
  Task<void> onShareDevice(proto::Msg m);
  Task<void> onSharePort(proto::Msg m);
  void writeRequestFile(const std::string& body);

  asio::any_io_executor executor_;
  const AgentConfig cfg;
  HostFacts facts_;
  AgentHooks hooks_;
  WsDialer dialer_;
  Prober prober_;

  mutable std::mutex mu;  // the agent lock; never held across a wait
  std::shared_ptr<net::WebSocket> c;
  std::atomic<bool> connected_{false};

  // Session maps (exports, settling, pipes, imports, kept, fimports) join here with the
  // session subsystems; "session.restored" already consults them.
  std::map<std::string, int64_t> exportGens;  // session → generation (lock)
  std::map<std::string, int64_t> importGens;  // session → generation (lock)
  std::map<std::string, int64_t> kept;        // sessions kept across a lost channel (lock)

  std::string updPending;  // (lock) version of an update waiting to be installed
  // The server's answer to "agent.restarting"; room for one.
  asio::experimental::channel<void(boost::system::error_code, std::string)> restartAck;
  std::vector<std::string> allow;  // (lock)
  bool lenient_ = false;           // (lock)
  bool welcomed_ = false;          // (lock)
  std::atomic<bool> noWarnOpen{false};
  std::atomic<bool> noAutoUpdate{false};
  std::atomic<bool> diag{false};

  std::vector<std::string> watch;  // (lock) sorted
  asio::experimental::channel<void(boost::system::error_code)> watchCh;
  std::string claimFor;  // (lock)

  std::vector<proto::Relay> relays;  // (lock) the usable relays of the last "welcome"
  relay::RelayRtt relayRTT;          // replaced whole, never edited
  asio::experimental::channel<void(boost::system::error_code)> relayKick;  // room for one

  std::atomic<int64_t> devices{0};
  std::atomic<int64_t> denied{0};
  std::atomic<int64_t> reconnects_{0};
};

}  // namespace dorv::agent
