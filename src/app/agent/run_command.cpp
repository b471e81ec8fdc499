#include "app/agent/commands.h"

namespace dorv::app {

int runCommand(const std::vector<std::string>&, Console& io) {
  return fail(io, notAvailable("run"));
}

}  // namespace dorv::app
