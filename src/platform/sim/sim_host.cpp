/*
 * Builds a Host from its simulated parts, nearly all of them given the same World, so that they
 * act on one computer. makeSimHost takes that World from its caller, and makeNativeHost reads it
 * from the environment.
 */
#include "platform/sim/sim_host.h"
#include "platform/host.h"
#include "platform/sim/posix_env.h"
#include "platform/sim/posix_runner.h"
#include "platform/sim/sim_device_tree.h"
#include "platform/sim/sim_file_security.h"
#include "platform/sim/sim_gui_shell.h"
#include "platform/sim/sim_net_info.h"
#include "platform/sim/sim_pipes.h"
#include "platform/sim/sim_processes.h"
#include "platform/sim/sim_registry.h"
#include "platform/sim/sim_services.h"
#include "platform/sim/sim_sys_info.h"
#include "platform/sim/sim_volumes.h"

namespace dorv::plat {

namespace sim {

std::shared_ptr<Host> makeSimHost(const World& world) {
  auto h = std::make_shared<Host>();
  h->env = std::make_shared<PosixEnv>();
  h->sysInfo = std::make_shared<SimSysInfo>(world);
  h->registry = std::make_shared<SimRegistry>(world);
  h->runner = std::make_shared<PosixRunner>(world);
  // Shares the runner made just above, so this line must come after it; earlier, h->runner would
  // still be a null pointer.
  h->services = std::make_shared<SimServiceControl>(world, h->runner);
  // Likewise needs h->env to be set already, and uses the same object as the rest of the host.
  h->serviceHost = std::make_shared<SimServiceHost>(world, h->env);
  h->deviceTree = std::make_shared<SimDeviceTree>(world);
  h->volumes = std::make_shared<SimVolumes>(world);
  h->processes = std::make_shared<SimProcesses>(world);
  h->sessions = std::make_shared<SimSessions>(world);
  h->pipes = std::make_shared<SimPipes>(world);
  h->files = std::make_shared<SimFileSecurity>(world);
  h->net = std::make_shared<SimNetInfo>(world);
  h->gui = std::make_shared<SimGuiShell>(world);
  return h;
}

}  // namespace sim

// Each call builds a new Host with its own parts.
std::shared_ptr<Host> makeNativeHost() { return sim::makeSimHost(sim::World::fromEnv()); }

}  // namespace dorv::plat
