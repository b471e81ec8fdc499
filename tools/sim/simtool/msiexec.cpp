// msiexec.exe: installs the usbipd-win package ("/i" or the repair "/fa") with the exit code
// that state/msi.json {"next_exit":0, "no_answer":false} asks for.

#include "base/files.h"
#include "base/strings.h"
#include "platform/sim/json_util.h"
#include "platform/sim/posix_runner.h"
#include "platform/sim/sim_services.h"
#include "sim/simtool/tool.h"
#include "sim/world/device_fixtures.h"
#include "sim/world/world_builder.h"

namespace dorv::simtool {

namespace {

using plat::sim::json;
using plat::sim::valueOr;

struct MsiArgs {
  std::string mode;  // "/i" or "/fa"
  std::string package;
  std::string log;
};

// The first two arguments are positional, mode and package; the options after them may come in
// either order. For example "/I p.msi /qn /L*V C:\a.log" gives mode "/i", package "p.msi" and log
// "C:\a.log". An unknown option refuses the whole line, so a changed command line does not pass
// unnoticed.
std::optional<MsiArgs> parseMsiArgs(const std::vector<std::string>& args) {
  if (args.size() < 2) return std::nullopt;
  MsiArgs m{toLower(args[0]), args[1], ""};
  if (m.mode != "/i" && m.mode != "/fa") return std::nullopt;
  for (size_t i = 2; i < args.size(); ++i) {
    std::string a = toLower(args[i]);
    if (a == "/qn" || a == "/norestart") continue;
    if (a == "/l*v" && i + 1 < args.size()) {
      // The path is taken from the original argument and not from its lower-cased copy, because
      // case matters in file names on a POSIX host. A "/l*v" with nothing after it does not get
      // here and is refused.
      m.log = args[++i];
      continue;
    }
    return std::nullopt;
  }
  return m;
}

// What the usbipd-win installer leaves on the computer; with `answers` its service runs.
Error install(const plat::sim::World& w, bool answers) {
  if (Error e = simworld::installTool(w.root(), simworld::kUsbipdDir, "usbipd.exe")) return e;
  // The fixture fills these scratch documents, and the updates below merge them into the world one
  // file at a time, so entries of other programs survive.
  json newServices = json::object(), newRegistry = json::object(), newSysinfo = json::object(),
       newFirewall = {{"rules", json::array()}};
  simworld::applyExporterInstall(w.root(), newServices, newRegistry, newSysinfo, newFirewall);
  Error e = w.update("services.json", json::object(), [&](json& doc) -> Error {
    // A service that is already recorded keeps its entry, so a repair does not reset its settings.
    // Without `answers` the "daemon" member is removed in either case; sim-scm's automatic start
    // also passes over services that lack it.
    if (!plat::sim::findFold(doc, "usbipd")) doc["usbipd"] = newServices["usbipd"];
    if (!answers) doc["usbipd"].erase("daemon");
    return {};
  });
  // Each update runs only if the one before succeeded. Nothing is rolled back: an error here
  // leaves the executable and the service entry in place.
  if (!e) e = w.update("registry.json", json::object(), [&](json& doc) -> Error {
    doc["HKLM"].update(newRegistry["HKLM"]);
    return {};
  });
  if (!e) e = w.update("sysinfo.json", json::object(), [&](json& doc) -> Error {
    doc["file_versions"].update(newSysinfo["file_versions"]);
    return {};
  });
  if (!e) e = w.update("firewall.json", json{{"rules", json::array()}}, [&](json& doc) -> Error {
    // A repair must not add the rule twice, since the list itself allows duplicates and netsh
    // would then count and change both.
    for (const auto& r : doc["rules"]) {
      if (equalFold(valueOr<std::string>(r, "name", ""), "usbipd")) return {};
    }
    doc["rules"].push_back(newFirewall["rules"][0]);
    return {};
  });
  if (e) return e;
  plat::sim::SimServiceControl scm(w, std::make_shared<plat::sim::PosixRunner>());
  Error started = scm.start("usbipd");
  // System error 1056 from the start counts as success. Other start errors go back to the caller,
  // which reports a state failure.
  return started && !started.isSys(1056) ? started : Error();
}

}  // namespace

ToolResult msiexec(const ToolCall& call) {
  auto args = parseMsiArgs(call.args);
  // This return comes before the log is written, so a refused command line leaves no record in
  // msi.log.
  if (!args) return ToolResult::fail(1639, "", "simtool msiexec: unsupported command line\n");
  auto msi = call.world.read("msi.json", json::object());
  if (!msi) return stateFailure(call, msi.error());
  int code = valueOr(*msi, "next_exit", 0);
  std::string log = "=== Verbose logging started: " + args->package + " ===\r\n";
  // Both codes carry out the installation and differ only in what the caller is told. With another
  // code the world's services, registry and firewall stay untouched, and only the logs are
  // written.
  if (code == 0 || code == 3010) {
    if (Error e = install(call.world, !valueOr(*msi, "no_answer", false))) return stateFailure(call, e);
    log += "MSI (s): Product: usbipd-win -- Installation completed successfully.\r\n";
  } else {
    log += "MSI (s): Product: usbipd-win -- Installation failed.\r\n";
  }
  log += "MSI (s): Windows Installer installed the product. Installation success or error status: " +
         std::to_string(code) + ".\r\n=== Verbose logging stopped ===\r\n";
  // Writing the logs is best effort: a failure here does not change the exit code, which is what
  // the caller acts on.
  if (!args->log.empty()) (void)writeAtomic(args->log, log);
  (void)call.world.appendLine("msi.log", json{{"args", call.args}, {"exit", code}}.dump());
  return ToolResult{code, "", ""};
}

}  // namespace dorv::simtool
