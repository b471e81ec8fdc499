#include "app/agent/commands.h"
#include "app/agent/options.h"
#include "proto/build_settings.h"

namespace dorv::app {

int pairCommand(const std::vector<std::string>& args, Console& io) {
  FlagSet flags("pair");
  flags.text("server", std::string(proto::kDefaultServer), "Linkvane server URL");
  flags.text("name", "", "computer name shown in the cabinet (default: hostname)");
  flags.flag("no-browser", "only print the link");
  if (auto code = parseOptions(flags, args, io)) return *code;
  return fail(io, notAvailable("pair"));
}

}  // namespace dorv::app
