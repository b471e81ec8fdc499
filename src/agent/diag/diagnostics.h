#pragma once

// Diagnostics as a subsystem: every control connection runs the metrics loop — the driver
// doctor's report logged whenever it changes, and, while the server has this computer in
// diagnostic mode, a metrics record every five minutes — and the log's tail goes to the server
// when it asks or when a component was given up on.

#include <functional>
#include <memory>
#include <string>

#include "agent/control/agent.h"
#include "agent/diag/doctor.h"

namespace dorv::agent {

// What the metrics and the doctor read from the rest of the agent and the computer.
struct DiagSources {
  std::function<int64_t()> imports, exports, devices, denied;
  std::function<std::string()> lanState;
  // Blocking: a restart of Windows is pending.
  std::function<bool()> rebootPending;
  // The tool versions, empty when the tool is absent.
  std::function<Task<std::string>()> exporterVersion, importerVersion;
  std::function<std::string()> logPath;  // empty: not known
};

class Diagnostics final : public Subsystem {
 public:
  Diagnostics(Agent& agent, DiagSources sources);

  std::vector<std::pair<std::string, Handler>> handlers() override;
  void connected(Context connection, TaskGroup& tasks) override;

  // 30 s after the connection is up, then every 300 s, until it ends.
  Task<void> metricsLoop(Context ctx);
  // The log's last 256 KiB as "diag.log"; only in diagnostic mode.
  Task<void> sendLog();
  // The doctor's report with the LAN listener's state, logged when it changed.
  Task<nlohmann::json> doctorReport(Context ctx);
  Task<nlohmann::json> metrics(Context ctx);
  // One GET of the server's "/healthz" in whole ms, -1 on any failure.
  Task<int64_t> rtt(Context ctx);

 private:
  bool diagOn() const { return agent_.settings().diag; }

  Agent& agent_;
  const DiagSources sources_;
  diag::DoctorLog doctorLog_;
};

}  // namespace dorv::agent
