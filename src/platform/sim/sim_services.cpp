/*
 * Plays the service manager on top of services.json from two sides that share the file.
 * SimServiceControl looks up an entry and edits it, spawning or signalling a process where the
 * entry has one; SimServiceHost runs inside a service process and writes its own state and pid to
 * the same entry. Each change is a lambda given to world_.update, so check and edit happen under
 * one lock and a returned error leaves the file as it was. The pid the host records is the one
 * stop() later signals.
 */
#include "platform/sim/sim_services.h"

#include <signal.h>
#include <unistd.h>

#include <fstream>

#include "platform/sim/json_util.h"
#include "platform/win_errors.h"

namespace dorv::plat::sim {

namespace {

constexpr const char* kServicesFile = "services.json";

Error noSuchService(std::string_view name) {
  return sysError("OpenService " + std::string(name) + ": The specified service does not exist as an installed service.",
                  win::kServiceDoesNotExist);
}

// A zombie (ended, not yet reaped by whoever adopted it) is not alive.
bool alive(int64_t pid) {
  // Pid 0 is what stop() and record() store for "no process".
  if (pid <= 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The line reads "pid (name) state ...", and the name may itself hold spaces and parentheses, so
  // the last ')' is the one to trust. In "1234 (my (x) tool) Z 1" the state letter sits two
  // characters after it.
  size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// A "running" daemon-backed service whose process is gone has stopped.
ServiceState effectiveState(const json& svc) {
  auto state = static_cast<ServiceState>(valueOr<uint32_t>(svc, "state", 1));
  // Only daemon entries are checked against /proc; others keep the stored state. The answer is
  // computed on each call and not written back, so the file may still say Running for a dead
  // daemon.
  if (state == ServiceState::Running && findFold(svc, "daemon") && !alive(valueOr<int64_t>(svc, "pid", 0))) {
    return ServiceState::Stopped;
  }
  return state;
}

std::string typeName(ServiceType t) { return t == ServiceType::KernelDriver ? "kernel" : "own"; }
// Reverse of typeName: a missing or unknown "type" reads as OwnProcess.
ServiceType typeOf(const json& svc) {
  return valueOr<std::string>(svc, "type", "own") == "kernel" ? ServiceType::KernelDriver : ServiceType::OwnProcess;
}

}  // namespace

Result<ServiceStatus> SimServiceControl::query(std::string_view name) {
  auto doc = world_.read(kServicesFile, json::object());
  if (!doc) return Error::wrap("query service", doc.error());
  const json* svc = findFold(*doc, name);
  if (!svc) return noSuchService(name);
  return ServiceStatus{effectiveState(*svc), valueOr<uint32_t>(*svc, "exit_code", 0),
                       valueOr<uint32_t>(*svc, "pid", 0)};
}

Error SimServiceControl::create(const ServiceSettings& settings) {
  return world_.update(kServicesFile, json::object(), [&](json& doc) -> Error {
    // The check ignores letter case, so "USBIPD" is refused while "usbipd" exists. Past it, the
    // assignment below can only add a key, not overwrite a service.
    if (findFold(doc, settings.name)) {
      return sysError("CreateService " + settings.name + ": The specified service already exists.", win::kServiceExists);
    }
    doc[settings.name] = {{"type", typeName(settings.type)},
                      {"start", static_cast<uint32_t>(settings.start)},
                      {"error_control", static_cast<uint32_t>(settings.errorControl)},
                      {"state", static_cast<uint32_t>(ServiceState::Stopped)},
                      {"binary", settings.binaryPath},
                      {"display", settings.display},
                      {"description", settings.description},
                      {"account", "LocalSystem"}};
    return {};
  });
}

Error SimServiceControl::setRecovery(std::string_view name, const RecoveryActions& actions) {
  return world_.update(kServicesFile, json::object(), [&](json& doc) -> Error {
    json* svc = findFold(doc, name);
    if (!svc) return noSuchService(name);
    json delays = json::array();
    // Durations are stored as bare counts. The units live in the key names "delays_ms" and
    // "reset_s", so the duration types in RecoveryActions must agree with them.
    for (auto d : actions.restartDelays) delays.push_back(d.count());
    (*svc)["recovery"] = {{"delays_ms", delays}, {"reset_s", actions.resetPeriod.count()}};
    return {};
  });
}

Error SimServiceControl::remove(std::string_view name) {
  return world_.update(kServicesFile, json::object(), [&](json& doc) -> Error {
    if (!findFold(doc, name)) return noSuchService(name);
    // erase() needs the exact key, so the caller's spelling is first turned into the one in the
    // file.
    doc.erase(storedKey(doc, name));
    return {};
  });
}

Error SimServiceControl::start(std::string_view name) {
  return world_.update(kServicesFile, json::object(), [&](json& doc) -> Error {
    json* svc = findFold(doc, name);
    if (!svc) return noSuchService(name);
    // Asking for the effective state lets a daemon that died be started again without a stop()
    // first. The pending states count as running and are refused.
    if (effectiveState(*svc) != ServiceState::Stopped) {
      return sysError("StartService " + std::string(name) + ": An instance of the service is already running.",
                      win::kServiceAlreadyRunning);
    }
    if (const json* daemon = findFold(*svc, "daemon"); daemon && daemon->is_array() && !daemon->empty()) {
      // A non-string element throws here, before anything is spawned, and update() turns the
      // exception into an error. From ["/path/simtool", "usbipd-server", "--root", "R"] the first
      // element is the program and the other three its arguments.
      auto argv = daemon->get<std::vector<std::string>>();
      std::vector<std::string> args(argv.begin() + 1, argv.end());
      // The spawn happens under the world's exclusive lock, so two concurrent starts cannot both
      // launch the daemon.
      auto pid = runner_->spawnDetached(argv[0], args);
      if (!pid) return Error::wrap("StartService " + std::string(name), pid.error());
      (*svc)["pid"] = *pid;
    }
    (*svc)["state"] = static_cast<uint32_t>(ServiceState::Running);
    (*svc)["starts"] = valueOr<int64_t>(*svc, "starts", 0) + 1;
    return {};
  });
}

Error SimServiceControl::stop(std::string_view name) {
  return world_.update(kServicesFile, json::object(), [&](json& doc) -> Error {
    json* svc = findFold(doc, name);
    if (!svc) return noSuchService(name);
    if (effectiveState(*svc) == ServiceState::Stopped) {
      return sysError("ControlService " + std::string(name) + ": The service has not been started.",
                      win::kServiceNotActive);
    }
    // A supervised process (sim-scm) reports "stopped" itself once it has drained.
    if (int64_t pid = valueOr<int64_t>(*svc, "pid", 0); alive(pid)) {
      ::kill(static_cast<pid_t>(pid), SIGTERM);
      // A daemon does not report its own end, so it falls through and is marked stopped at once,
      // without waiting for it to exit. Any other live process keeps its pid and goes to
      // StopPending; its own record() call has to wait for this lock, so its final state lands
      // after this one.
      if (!findFold(*svc, "daemon")) {
        (*svc)["state"] = static_cast<uint32_t>(ServiceState::StopPending);
        return {};
      }
    }
    (*svc)["state"] = static_cast<uint32_t>(ServiceState::Stopped);
    (*svc)["pid"] = 0;
    return {};
  });
}

Result<ServiceConfig> SimServiceControl::config(std::string_view name) {
  auto doc = world_.read(kServicesFile, json::object());
  if (!doc) return doc.error();
  const json* svc = findFold(*doc, name);
  if (!svc) return noSuchService(name);
  return ServiceConfig{typeOf(*svc), static_cast<StartType>(valueOr<uint32_t>(*svc, "start", 3)),
                       valueOr<std::string>(*svc, "binary", ""), valueOr<std::string>(*svc, "display", "")};
}

Error SimServiceControl::setConfig(std::string_view name, std::optional<StartType> start,
                                   std::optional<std::string> binaryPath) {
  return world_.update(kServicesFile, json::object(), [&](json& doc) -> Error {
    json* svc = findFold(doc, name);
    if (!svc) return noSuchService(name);
    // An absent argument leaves its field alone, while an empty binary path that is present does
    // overwrite. A running process is not touched.
    if (start) (*svc)["start"] = static_cast<uint32_t>(*start);
    if (binaryPath) (*svc)["binary"] = *binaryPath;
    return {};
  });
}

bool SimServiceHost::startedByScm() { return env_->getenv("DORV_SIM_SERVICE").value_or("") == "1"; }

Error SimServiceHost::record(std::string_view name, ServiceState state, int exitCode) {
  return world_.update(kServicesFile, json::object(), [&](json& doc) -> Error {
    // Indexing creates a null value when the service is not in the file; the next line turns that
    // into a minimal entry, so a host can report without a prior create().
    json& svc = doc[storedKey(doc, name)];
    if (!svc.is_object()) svc = {{"type", "own"}, {"start", 2}};
    svc["state"] = static_cast<uint32_t>(state);
    svc["exit_code"] = exitCode;
    // While the service is not stopped this is the process that stop() sends SIGTERM to.
    svc["pid"] = state == ServiceState::Stopped ? 0 : static_cast<int64_t>(::getpid());
    return {};
  });
}

Result<int> SimServiceHost::runService(std::string_view name, Body body) {
  if (!startedByScm()) return Error::make("not started by the service manager", 1063);
  Context stop = Context::background().withCancel();
  // The handler must be in place before the first record() below: that call publishes our pid, and
  // from then on stop() may signal it.
  env_->onInterrupt([stop] { stop.cancel(); });
  std::string service(name);
  // Failing to write the first state ends the run before the body starts; later reports ignore
  // write errors so that they cannot bring down a working service.
  if (Error e = record(service, ServiceState::StartPending, 0)) return e;
  int code = body(stop, [this, service](ServiceState s) { (void)record(service, s, 0); });
  // Only a service that was asked to stop reports "stopped"; ending on its own (exit code 3
  // for a restart) leaves the manager to apply the recovery actions.
  if (stop.done() || code == 0) (void)record(service, ServiceState::Stopped, code);
  return code;
}

}  // namespace dorv::plat::sim
