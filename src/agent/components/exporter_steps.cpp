#include "agent/components/exporter_steps.h"

#include "agent/components/component.h"
#include "agent/components/service_ops.h"
#include "agent/components/tool_run.h"
#include "agent/state/data_files.h"
#include "agent/tools/tool_paths.h"
#include "base/files.h"

namespace dorv::agent {

namespace {

using namespace std::chrono_literals;
using plat::StartType;

constexpr int kMsiInstallerBusy = 1618;
constexpr int kMsiRebootRequired = 3010;

}  // namespace

Error msiexec(const Context& ctx, std::vector<std::string> args) {
  Ran ran = runTool(ctx, tools::systemExe("msiexec.exe"), std::move(args), 600s, RunKind::Installer);
  if (ran.exitCode == kMsiInstallerBusy) return kInstallerBusy;
  if (ran.exitCode == kMsiRebootRequired) return kRebootRequired;
  return ran.err;
}

Error exporterCheck(const Context& ctx) {
  if (!fileExists(tools::usbipdExe())) return Error::make("USBIPD_MISSING");
  if (Error err = runTool(ctx, tools::usbipdExe(), {"state"}, 15s).err) return err;
  if (!serviceRunning("usbipd")) return Error::make("USBIPD_SERVICE_NOT_RUNNING");
  return {};
}

Error exporterStart(const Context&) {
  if (Error err = setStartType("usbipd", StartType::Auto)) return err;
  return startService("usbipd");
}

Error exporterStop(const Context&) {
  if (Error err = setStartType("usbipd", StartType::Demand)) return err;
  return stopService("usbipd");
}

Error exporterInstall(const Context& ctx, const std::string& package, bool force) {
  const std::string log = dataFile("usbipd-install.log");
  Error result;
  bool repair = force;
  if (!force) {
    if (fileExists(tools::usbipdExe()) && !startService("usbipd") && !exporterCheck(ctx)) return {};
    result = msiexec(ctx, {"/i", package, "/qn", "/norestart", "/l*v", log});
    repair = !result && exporterCheck(ctx);
  }
  if (repair) result = msiexec(ctx, {"/fa", package, "/qn", "/norestart", "/l*v", log});
  // USB/IP traffic reaches usbipd only from the agent on the same computer.
  (void)runTool(ctx, tools::systemExe("netsh.exe"),
                {"advfirewall", "firewall", "set", "rule", "name=usbipd", "new", "enable=no"}, 30s);
  return result;
}

}  // namespace dorv::agent
