/*
 * Turns the command line into one call of a command function and that call's result into the
 * process exit code. The machine file path is set first, then the program name and a start by the
 * service manager are checked, and only then is the first argument read as a command. Failures
 * found here go through fail and give 1, while an empty command line gives 2.
 */
#include <ostream>

#include "agent/state/data_files.h"
#include "app/agent/commands.h"
#include "app/agent/config.h"
#include "app/agent/run_service.h"
#include "app/service/service_commands.h"
#include "app/tenvo/tenvo_main.h"
#include "base/paths.h"
#include "base/strings.h"
#include "platform/host.h"

namespace dorv::app {

namespace {

int tenvoClient(const std::vector<std::string>& args, Console& io) {
  return tenvoMain(args, io.in, io.out, io.err);
}

}  // namespace

Error notAvailable(std::string_view command) {
  return errorf("{}: not available in this build yet", command);
}

int fail(Console& io, const Error& err) {
  io.err << "error: " << err.message() << "\n";
  return 1;
}

int dispatch(const std::vector<std::string>& argv, Console& io) {
  agent::setMachineFilePath(joinPath(dataDir(), "machine.json"));
  // An empty argv adds 0 to begin(), which equals end(), so rest is empty instead of starting past
  // the end.
  std::vector<std::string> rest(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
  if (!argv.empty() && invokedAsTenvo(argv[0])) return tenvoClient(rest, io);
  // Asked before the empty check, because a service started without arguments would otherwise
  // print the usage and exit with 2.
  if (plat::host().serviceHost->startedByScm()) return runService();

  if (rest.empty()) {
    io.err << kUsage << "\n";
    return 2;
  }
  const std::string command = rest[0];
  std::vector<std::string> args(rest.begin() + 1, rest.end());

  if (command == "-h" || command == "help" || command == "--help") {
    io.err << kUsage << "\n";
    return 0;
  }
  if (command == "config") return configCommand(args, io);
  if (command == "pair") return pairCommand(args, io);
  if (command == "run") return runCommand(args, io);
  if (command == "tenvo") return tenvoClient(args, io);
  if (command == "wait-components") return waitComponentsCommand(args, io);
  if (command == "service") {
    if (args.empty()) return fail(io, Error::make("service install|uninstall|start|stop"));
    if (Error err = serviceCmd(args[0])) return fail(io, err);
    return 0;
  }
  if (command == "unlink") return unlinkCommand(args, io);
  if (command == "api") return apiCommand(args, io);
  return fail(io, errorf("unknown command {}", quote(command)));
}

}  // namespace dorv::app
