#pragma once

#include "platform/env.h"
#include "platform/process_runner.h"
#include "platform/service_control.h"
#include "platform/service_host.h"
#include "platform/sim/world.h"

namespace dorv::plat::sim {

// The service manager's database in state/services.json:
//   {"usbipd": {"type":"own", "start":2, "state":4, "binary":"...", "display":"...",
//               "description":"...", "daemon":["/path/simtool","usbipd-server","--root","R"],
//               "pid":1234, "recovery":{"delays_ms":[5000,30000], "reset_s":86400}}}
// Names are matched without letter case. A service with a "daemon" command really runs it on
// start and kills it on stop; a running daemon that died reads as stopped.
class SimServiceControl : public ServiceControl {
 public:
  SimServiceControl(World world, std::shared_ptr<ProcessRunner> runner)
      : world_(std::move(world)), runner_(std::move(runner)) {}

  Result<ServiceStatus> query(std::string_view name) override;
  Error create(const ServiceSettings& settings) override;
  Error setRecovery(std::string_view name, const RecoveryActions& actions) override;
  Error remove(std::string_view name) override;
  Error start(std::string_view name) override;
  Error stop(std::string_view name) override;
  Result<ServiceConfig> config(std::string_view name) override;
  Error setConfig(std::string_view name, std::optional<StartType> start,
                  std::optional<std::string> binaryPath) override;

 private:
  World world_;
  std::shared_ptr<ProcessRunner> runner_;
};

// Runs the body as the world's service: DORV_SIM_SERVICE=1 marks a process started by the
// simulated service manager (sim-scm), SIGTERM/SIGINT act as the stop control, and each state
// the body reports is written to services.json.
class SimServiceHost : public ServiceHost {
 public:
  SimServiceHost(World world, std::shared_ptr<Env> env) : world_(std::move(world)), env_(std::move(env)) {}
  bool startedByScm() override;
  Result<int> runService(std::string_view name, Body body) override;

 private:
  Error record(std::string_view name, ServiceState state, int exitCode);

  World world_;
  std::shared_ptr<Env> env_;
};

}  // namespace dorv::plat::sim
