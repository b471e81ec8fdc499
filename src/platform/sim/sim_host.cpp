#include "platform/host.h"
#include "platform/sim/posix_env.h"
#include "platform/sim/posix_runner.h"

namespace dorv::plat {

std::shared_ptr<Host> makeNativeHost() {
  auto h = std::make_shared<Host>();
  h->env = std::make_shared<sim::PosixEnv>();
  h->runner = std::make_shared<sim::PosixRunner>();
  return h;
}

}  // namespace dorv::plat
