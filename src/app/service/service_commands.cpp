/*
 * Maps a console word to one or two calls on the host's service control and passes the resulting
 * Error straight back; an Error that tests false means success. Installing takes two calls in a
 * fixed order, uninstalling stops the service before it removes it, and the state query stands
 * apart from these commands.
 */
#include "app/service/service_commands.h"

#include <chrono>

#include "base/strings.h"
#include "platform/command_line.h"
#include "platform/host.h"

namespace dorv::app {

namespace {

using std::chrono::seconds;

Error install(plat::ServiceControl& scm) {
  auto self = plat::host().env->exePath();
  if (!self) return Error::wrap("the agent's own path", self.error());
  plat::ServiceSettings settings{
      .name = std::string(kServiceName),
      .display = "Linkvane Agent",
      .description = "Linkvane: USB devices over the network (outbound connections only)",
      .type = plat::ServiceType::OwnProcess,
      .start = plat::StartType::Auto,
      .errorControl = plat::ErrorControl::Ignore,
      .binaryPath = plat::joinCommandLine(*self, {})};
  // Recovery settings are attached by name, so the service has to exist first. A failed create
  // returns here and leaves recovery settings alone; if setRecovery fails instead, the new service
  // stays registered.
  if (Error err = scm.create(settings)) return err;
  // Restarted when it ends without saying "stopped": a crash, or exit code 3 after an update.
  plat::RecoveryActions recovery{.restartDelays = {seconds(5), seconds(30), seconds(30)},
                                 .resetPeriod = seconds(86400)};
  return scm.setRecovery(kServiceName, recovery);
}

}  // namespace

Error serviceCmd(std::string_view command) {
  auto& scm = *plat::host().services;
  if (command == "install") return install(scm);
  if (command == "uninstall") {
    (void)scm.stop(kServiceName);  // a stopped service is deleted all the same
    return scm.remove(kServiceName);
  }
  if (command == "start") return scm.start(kServiceName);
  if (command == "stop") return scm.stop(kServiceName);
  return errorf("unknown service command {}", quote(command));
}

bool serviceRunning() {
  // A failed query counts as not running.
  auto status = plat::host().services->query(kServiceName);
  return status && (status->state == plat::ServiceState::Running ||
                    status->state == plat::ServiceState::StartPending);
}

}  // namespace dorv::app
