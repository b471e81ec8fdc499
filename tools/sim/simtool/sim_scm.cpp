// sim-scm: the service manager of a simulated computer. It starts the world's automatic
// services that have a daemon, then runs one program as the service (DORV_SIM_SERVICE=1):
// SIGTERM to sim-scm is the stop control, and when the program ends without having reported
// "stopped" (exit code 3 after a self-update, a crash) it is restarted after the recovery
// delay, as the real manager's recovery actions do.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

#include "base/strings.h"
#include "base/timing.h"
#include "platform/sim/json_util.h"
#include "platform/sim/posix_runner.h"
#include "platform/sim/sim_services.h"
#include "sim/simtool/commands.h"

namespace dorv::simtool {

namespace {

using plat::sim::json;
using plat::sim::valueOr;
using namespace std::chrono_literals;

std::atomic<bool> stopRequested{false};
std::atomic<pid_t> servicePid{0};

void onStopSignal(int) {
  stopRequested = true;
  if (pid_t p = servicePid.load(); p > 0) ::kill(p, SIGTERM);
}

struct Options {
  std::string root;
  std::string service = "DORVAgent";
  std::vector<std::string> program;
};

std::optional<Options> parseScmOptions(const std::vector<std::string>& args) {
  Options o;
  size_t i = 0;
  for (; i < args.size() && args[i] != "--"; ++i) {
    if (i + 1 >= args.size()) return std::nullopt;
    if (args[i] == "--root") {
      o.root = args[++i];
    } else if (args[i] == "--service") {
      o.service = args[++i];
    } else {
      return std::nullopt;
    }
  }
  if (i < args.size()) o.program.assign(args.begin() + static_cast<long>(i) + 1, args.end());
  if (o.root.empty() || o.program.empty()) return std::nullopt;
  return o;
}

// Recovery delay of the n-th failure (0-based) from the service's recorded actions, in the
// scaled time of the process (DORV_SIM_TIME_SCALE), so tests do not wait for real seconds.
timing::Duration recoveryDelay(const plat::sim::World& w, const std::string& service, int failures) {
  std::vector<int64_t> delays = {5000, 30000};
  if (auto doc = w.read("services.json", json::object())) {
    if (const json* svc = plat::sim::findFold(*doc, service)) {
      if (const json* rec = plat::sim::findFold(*svc, "recovery")) delays = valueOr(*rec, "delays_ms", delays);
    }
  }
  if (delays.empty()) return timing::Duration::zero();
  int64_t ms = delays[std::min<size_t>(static_cast<size_t>(failures), delays.size() - 1)];
  return timing::scaled(std::chrono::milliseconds(ms));
}

void editService(const plat::sim::World& w, const std::string& service, const std::function<void(json&)>& edit) {
  (void)w.update("services.json", json::object(), [&](json& doc) -> Error {
    json& svc = doc[plat::sim::storedKey(doc, service)];
    if (!svc.is_object()) svc = {{"type", "own"}, {"start", 2}};
    edit(svc);
    return {};
  });
}

void recordEnded(const plat::sim::World& w, const std::string& service, int exitCode) {
  editService(w, service, [&](json& svc) {
    svc["state"] = 1;
    svc["pid"] = 0;
    svc["exit_code"] = exitCode;
  });
}

// Start pending until the program reports, unless it has reported already.
void recordStarting(const plat::sim::World& w, const std::string& service, pid_t pid) {
  editService(w, service, [&](json& svc) {
    if (valueOr<int64_t>(svc, "pid", 0) != pid) svc["state"] = 2;
    svc["pid"] = pid;
    svc["exit_code"] = 0;
  });
}

// True when the service reported "stopped" itself before ending.
bool reportedStopped(const plat::sim::World& w, const std::string& service) {
  auto doc = w.read("services.json", json::object());
  const json* svc = doc ? plat::sim::findFold(*doc, service) : nullptr;
  return svc && valueOr(*svc, "state", 0) == 1;
}

pid_t startService(const Options& o) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::setenv("DORV_SIM_SERVICE", "1", 1);
  ::setenv("DORV_SIM_ROOT", o.root.c_str(), 1);
  std::vector<char*> argv;
  for (const auto& a : o.program) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv(argv[0], argv.data());
  std::perror("sim-scm: exec");
  ::_exit(127);
}

}  // namespace

int simScm(const std::vector<std::string>& args) {
  auto o = parseScmOptions(args);
  if (!o) {
    std::fputs("usage: sim-scm --root DIR [--service NAME] -- PROGRAM [ARGS...]\n", stderr);
    return 2;
  }
  if (const char* scale = std::getenv("DORV_SIM_TIME_SCALE")) timing::setScale(std::atof(scale));
  plat::sim::World world(o->root);
  plat::sim::SimServiceControl scm(world, std::make_shared<plat::sim::PosixRunner>(world));
  std::vector<std::string> daemons;
  if (auto doc = world.read("services.json", json::object())) {
    for (auto it = doc->begin(); it != doc->end(); ++it) {
      if (valueOr(*it, "start", 3) == 2 && plat::sim::findFold(*it, "daemon") && !scm.start(it.key())) {
        daemons.push_back(it.key());
      }
    }
  }
  struct sigaction sa{};
  sa.sa_handler = onStopSignal;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);

  int failures = 0;
  int code = 0;
  while (true) {
    pid_t pid = startService(*o);
    servicePid = pid;
    recordStarting(world, o->service, pid);
    if (stopRequested) ::kill(pid, SIGTERM);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    servicePid = 0;
    code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (stopRequested || reportedStopped(world, o->service)) break;
    recordEnded(world, o->service, code);
    auto delay = recoveryDelay(world, o->service, failures++);
    std::fprintf(stderr, "sim-scm: %s ended with exit code %d; restarting in %s\n", o->service.c_str(), code,
                 timing::formatDuration(delay).c_str());
    for (auto until = timing::Clock::now() + delay; timing::Clock::now() < until && !stopRequested;) {
      std::this_thread::sleep_for(std::min<timing::Duration>(10ms, until - timing::Clock::now()));
    }
    if (stopRequested) break;
  }
  recordEnded(world, o->service, code);
  for (const auto& d : daemons) (void)scm.stop(d);
  return code;
}

}  // namespace dorv::simtool
