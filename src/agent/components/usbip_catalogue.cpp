#include "agent/components/usbip_catalogue.h"

#include <fmt/core.h>

#include "agent/state/data_files.h"
#include "agent/tools/importer_tidy.h"
#include "agent/tools/tool_paths.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/strings.h"
#include "platform/host.h"

namespace dorv::agent {

namespace {

using namespace std::chrono_literals;
using plat::ServiceState;
using plat::StartType;

constexpr int kMsiInstallerBusy = 1618;
constexpr int kMsiRebootRequired = 3010;

std::string envFolder(const char* name) { return plat::host().env->getenv(name).value_or(""); }
std::string programFiles(std::string_view folder) { return joinPath(envFolder("ProgramFiles"), folder); }
std::string baseName(const std::string& path) { return fromPath(toPath(path).filename()); }

struct Ran {
  int exitCode = -1;
  Error err;  // the run failed: did not start, timed out, or a non-zero exit
};

enum class Kind { Tool, Installer };

// Runs a tool hidden with a time limit. The one place these steps start programs; the agent's
// USB/IP tool runner takes its place once it lands. An installer is left to finish when the
// agent ends: cut off halfway it can leave a driver half installed.
Ran runTool(const Context& ctx, const std::string& program, std::vector<std::string> args,
            timing::Duration limit, Kind kind = Kind::Tool) {
  plat::RunRequest request{.program = program,
                           .args = std::move(args),
                           .timeout = limit,
                           .outlivesCaller = kind == Kind::Installer};
  plat::RunOutcome outcome = plat::host().runner->run(request, ctx);
  std::string what = baseName(program) + (request.args.empty() ? "" : " " + request.args[0]);
  std::string output(trimSpace(outcome.out));
  if (!outcome.started) return {-1, Error::wrap(what, outcome.sysErr)};
  if (outcome.timedOut) return {-1, errorf("{}: timed out: {}", what, output)};
  if (outcome.canceled) return {-1, errorf("{}: canceled", what)};
  if (outcome.exitCode != 0) {
    return {outcome.exitCode, errorf("{}: exit status {}: {}", what, outcome.exitCode, output)};
  }
  return {0, {}};
}

Error msiexec(const Context& ctx, std::vector<std::string> args) {
  Ran ran = runTool(ctx, tools::systemExe("msiexec.exe"), std::move(args), 600s, Kind::Installer);
  if (ran.exitCode == kMsiInstallerBusy) return kInstallerBusy;
  if (ran.exitCode == kMsiRebootRequired) return kRebootRequired;
  return ran.err;
}

bool serviceRunning(const char* name) {
  auto status = plat::host().services->query(name);
  return status && status->state == ServiceState::Running;
}

Error setStartType(const char* name, StartType type) {
  auto& services = *plat::host().services;
  auto config = services.config(name);
  if (!config) return config.error();
  if (config->start == type) return {};
  return services.setConfig(name, type, std::nullopt);
}

Error exporterCheck(const Context& ctx) {
  if (!fileExists(tools::usbipdExe())) return Error::make("USBIPD_MISSING");
  if (Error err = runTool(ctx, tools::usbipdExe(), {"state"}, 15s).err) return err;
  if (!serviceRunning("usbipd")) return Error::make("USBIPD_SERVICE_NOT_RUNNING");
  return {};
}

Error exporterStart(const Context&) {
  if (Error err = setStartType("usbipd", StartType::Auto)) return err;
  Error started = plat::host().services->start("usbipd");
  return started && !started.isSys(1056) ? started : Error();
}

Error exporterStop(const Context&) {
  if (Error err = setStartType("usbipd", StartType::Demand)) return err;
  Error stopped = plat::host().services->stop("usbipd");
  return stopped && !stopped.isSys(1062) ? stopped : Error();
}

Error exporterInstall(const Context& ctx, const std::string& package, bool force) {
  const std::string log = dataFile("usbipd-install.log");
  Error result;
  bool repair = force;
  if (!force) {
    if (fileExists(tools::usbipdExe()) && !exporterStart(ctx) && !exporterCheck(ctx)) return {};
    result = msiexec(ctx, {"/i", package, "/qn", "/norestart", "/l*v", log});
    repair = !result && exporterCheck(ctx);
  }
  if (repair) result = msiexec(ctx, {"/fa", package, "/qn", "/norestart", "/l*v", log});
  // USB/IP traffic reaches usbipd only from the agent on the same computer.
  (void)runTool(ctx, tools::systemExe("netsh.exe"),
                {"advfirewall", "firewall", "set", "rule", "name=usbipd", "new", "enable=no"}, 30s);
  return result;
}

Error importerCheck(const Context& ctx) {
  if (!fileExists(tools::usbipExe())) return Error::make("USBIP_MISSING");
  return runTool(ctx, tools::usbipExe(), {"port"}, 15s).err;
}

Error importerInstall(const Context& ctx, const std::string& package, bool) {
  const std::string log = dataFile("usbip-install.log");
  if (Error err = runTool(ctx, package,
                          {"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/SP-",
                           "/DIR=" + programFiles("USBip"), "/COMPONENTS=main,client", "/TASKS=vcredist",
                           "/LOG=" + log},
                          900s, Kind::Installer)
                      .err) {
    return err;
  }
  auto written = readFile(log);
  if (written && written->find("Need to restart Windows? Yes") != std::string::npos) return kRebootRequired;
  return {};
}

// Disables or enables the emulated USB controller.
Error importerController(const Context& ctx, const char* verb) {
  std::string command = fmt::format(
      "Get-PnpDevice -ErrorAction SilentlyContinue | ? {{ $_.HardwareID -contains 'ROOT\\USBIP_WIN2\\UDE' }} | "
      "% {{ {}-PnpDevice -InstanceId $_.InstanceId -Confirm:$false -ErrorAction Stop }}",
      verb);
  return runTool(ctx, plat::powershellExe(), {"-NoProfile", "-NonInteractive", "-Command", command}, 60s).err;
}

}  // namespace

PackagePins releasePins() { return {.exporter = DORV_PIN_EXPORTER, .importer = DORV_PIN_IMPORTER}; }

Catalogue usbipCatalogue(const PackagePins& pins) {
  Component exporter{.name = "exporter", .pkg = "usbipd-win_5.3.0_x64.msi", .sha256 = pins.exporter, .usb = true};
  exporter.check = exporterCheck;
  exporter.install = exporterInstall;
  exporter.stop = exporterStop;
  exporter.start = exporterStart;

  Component importer{.name = "importer", .pkg = "USBip-0.9.8.1-x64.exe", .sha256 = pins.importer, .usb = true};
  importer.check = importerCheck;
  importer.install = importerInstall;
  importer.stop = [](const Context& ctx) { return importerController(ctx, "Disable"); };
  importer.start = [](const Context& ctx) { return importerController(ctx, "Enable"); };
  importer.tidy = tools::importerTidy;
  return {exporter, importer};
}

}  // namespace dorv::agent
