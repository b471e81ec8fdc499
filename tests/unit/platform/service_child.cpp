// A stand-in for the agent, run by sim-scm as the simulated service in the supervisor tests.
//
//   platform_service_child LOG FIRST
//
// Each start appends "start <pid> <unix ms> <startedByScm>" to LOG, reports "running" and
// waits for the stop control. The first start instead ends at once as FIRST says: an exit
// code ("3") or "abort" for a crash; "wait" makes every start wait for the stop.

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "platform/host.h"
#include "platform/sim/json_util.h"

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  namespace plat = dorv::plat;
  if (argc != 3) return 2;
  const std::string log = argv[1], first = argv[2];
  std::ifstream before(log);
  bool firstStart = std::distance(std::istreambuf_iterator<char>(before), std::istreambuf_iterator<char>()) == 0;
  plat::ServiceHost& service = *plat::host().serviceHost;
  std::ofstream(log, std::ios::app) << "start " << ::getpid() << " " << plat::sim::nowUnixMs() << " "
                                    << service.startedByScm() << "\n";

  auto code = service.runService("DORVAgent", [&](const dorv::Context& stop, const plat::ServiceHost::Report& report) {
    report(plat::ServiceState::Running);
    if (firstStart && first == "abort") std::abort();
    if (firstStart && first != "wait") return std::atoi(first.c_str());
    for (int i = 0; i < 1000 && !stop.done(); ++i) std::this_thread::sleep_for(10ms);
    report(plat::ServiceState::StopPending);
    return 0;
  });
  return code ? *code : 1;
}
