#pragma once

// Neighbour probes as a subsystem: the server asks one computer to reach another directly on
// the LAN ("probe.ask", with a one-time token) and tells the other to expect it ("probe.expect",
// naming the token's hash). The probed side answers through its LAN listener and alone reports
// "probe.result"; a prober that fails only logs it, and the server reads the silence.

#include <atomic>
#include <functional>

#include "agent/control/subsystem.h"
#include "agent/lan/listener.h"
#include "agent/probes/expected_probes.h"

namespace dorv::agent {

class Probes final : public Subsystem {
 public:
  using Send = std::function<Task<void>(proto::Msg)>;
  Probes(asio::any_io_executor executor, Send send);

  std::vector<std::pair<std::string, Handler>> handlers() override;
  Task<void> stopped() override;

  // Lets the LAN listener answer probe hellos.
  void addTo(lan::ListenerHooks& hooks);

  void expectProbe(const std::string& hash);
  bool takeProbe(const std::string& token);
  Task<void> probeReceived(std::string token);
  // Runs the probe the message asks for, at most 8 at a time; ends when it is over.
  Task<void> onProbeAsk(Context ctx, proto::Msg m);

 private:
  const Send send_;
  probes::ExpectedProbes expected_;
  std::atomic<int> running_{0};
  TaskGroup tasks_;  // dial attempts
};

}  // namespace dorv::agent
