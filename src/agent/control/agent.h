#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/control/host_facts.h"
#include "agent/control/subsystem.h"
#include "base/async.h"
#include "net/websocket.h"
#include "proto/records.h"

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

// Ends the process with exit code 3, so the service manager starts it again.
[[noreturn]] void restartProcess();

// Opens a WebSocket; the real dialer unless a test replaces it.
using WsDialer = std::function<Task<net::WsDial>(Context, std::string url, net::WsDialOptions)>;

// The agent core: the control channel to the coordination server (dial, hello, reconnect,
// keep-alive, sending) and the table from message type to the subsystem that handles it. It
// knows no subsystem by name. Put together once per paired configuration, then `Run`.
class Agent : public std::enable_shared_from_this<Agent> {
 public:
  static std::shared_ptr<Agent> New(asio::any_io_executor executor, AgentConfig cfg,
                                    HostFacts facts = HostFacts::native());

  // Adds a subsystem and the message types it handles; only before `Run`.
  void add(std::shared_ptr<Subsystem> subsystem);

  // Connects and reconnects until `ctx` ends (its error) or the server removed this computer
  // (kMachineRevoked).
  Task<Error> Run(Context ctx);

  // The base URL every request to the coordination server starts with.
  std::string server() const;
  // A download URL on one of the maker's hosts moved to the server actually reached.
  std::string rehost(const std::string& url) const;
  // A WebSocket to the coordination server, with the machine token; the whole dial is limited.
  Task<Result<std::shared_ptr<net::WebSocket>>> dial(Context ctx, std::string base,
                                                     std::string path,
                                                     std::map<std::string, std::string> query);
  // Opens a WebSocket without the machine token (a relay takes its ticket instead).
  Task<net::WsDial> dialPlain(Context ctx, std::string url, net::WsDialOptions options);

  // Sends one message on the control channel; dropped when no channel is up.
  Task<void> send(proto::Msg m);
  Task<void> state(std::string session, int64_t gen, std::string state, Error err, int port);
  Task<void> hello();
  Task<void> helloIfConnected();

  // The dispatcher: runs the handler registered for the message's type; other types are
  // ignored.
  Task<void> handle(Context ctx, proto::Msg m);

  const AgentConfig& config() const { return cfg_; }
  const HostFacts& facts() const { return facts_; }
  asio::any_io_executor executor() const { return executor_; }
  AccountSettings settings() const;

  // restartProcess unless a test replaces it.
  std::function<void()> Restart;

  // Test seams.
  void setDialer(WsDialer dialer) { dialer_ = std::move(dialer); }
  bool connectedOnce() const { return connected_.load(); }
  int64_t reconnects() const { return reconnects_.load(); }

 private:
  Agent(asio::any_io_executor executor, AgentConfig cfg, HostFacts facts);

  struct Outcome {
    bool connected = false;
    Error err;
  };
  Task<Outcome> session(Context ctx, std::string base);
  Task<void> stopSubsystems();
  Task<void> keepAlive(Context ctx, std::shared_ptr<net::WebSocket> ws);
  Task<Error> readLoop(Context ctx, std::shared_ptr<net::WebSocket> ws, TaskGroup& tasks);
  Task<void> readUntilDone(Context ctx, std::shared_ptr<net::WebSocket> ws, TaskGroup& tasks,
                           Error& out);
  Task<void> onWelcome(Context ctx, proto::Msg m);
  Task<proto::Info> hostInfo();

  asio::any_io_executor executor_;
  const AgentConfig cfg_;
  HostFacts facts_;
  WsDialer dialer_;
  std::vector<std::shared_ptr<Subsystem>> subsystems_;  // fixed once `Run` starts
  std::map<std::string, Handler, std::less<>> handlers_;  // likewise

  mutable std::mutex mu;  // the core's lock; never held across a wait
  std::shared_ptr<net::WebSocket> c;  // (lock) the control connection, when one is up
  AccountSettings settings_;          // (lock)
  std::atomic<bool> connected_{false};
  std::atomic<int64_t> reconnects_{0};
};

}  // namespace dorv::agent
