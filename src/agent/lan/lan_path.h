#pragma once

// The LAN direct path as a subsystem: for the life of the agent it keeps the listener on port
// 3242 open, the firewall rules in place and the LAN state, addresses and certificate
// fingerprint in the hello; for imports it dials the exporter directly (`dial`, the shape of
// LanDialer).

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/control/agent.h"
#include "agent/lan/dial.h"
#include "agent/lan/listener.h"
#include "agent/lan/refusals.h"

namespace dorv::agent {

inline constexpr uint16_t kLanPort = 3242;

struct LanOptions {
  uint16_t port = kLanPort;
  std::string listenHost;  // empty: every address
  std::string certPath;    // lan.pem; empty: a new certificate at each start
  // The firewall upkeep, run at the loop's start and then at most once per 300 s.
  std::function<Task<Error>(Context)> firewall;
  // The addresses to publish (blocking).
  std::function<std::vector<std::string>()> addrs;
  // The importer's route test, made once per dial (blocking).
  std::function<lan::RouteTest()> routes;
  // The addresses of an offer in the order to dial them; unset: as offered.
  std::function<std::vector<std::string>(const proto::Lan&)> dialOrder;

  // Port 3242 (or DORV_LAN_PORT), lan.pem of the data folder, this computer's interfaces and
  // netsh.
  static LanOptions native(std::function<bool()> foreignUsbipd);
};

class LanPath final : public Subsystem {
 public:
  LanPath(Agent& agent, lan::ListenerHooks hooks, LanOptions options);

  Task<void> run(Context ctx) override;
  Task<void> addToHello(proto::Msg& hello) override;

  // Reaches an export of another computer directly; a LanDialer.
  Task<LanDialed> dial(Context ctx, std::string session, proto::Lan lan);

  // What the hello carries now.
  struct Published {
    std::string state;
    std::vector<std::string> addrs;
    std::string fp;
    uint16_t port = 0;
  };
  Published published() const;

 private:
  Task<void> setLan(std::string state, std::vector<std::string> addrs, std::string fp);
  Task<std::vector<std::string>> currentAddrs();

  Agent& agent_;
  const lan::ListenerHooks hooks_;
  const LanOptions options_;
  lan::Refusals refusals_;
  TaskGroup tasks_;  // accepting, authenticating, served connections, dial attempts

  mutable std::mutex mu;
  Published lan_;  // (mu)
};

}  // namespace dorv::agent
