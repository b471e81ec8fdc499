/*
 * Simulates processes and user sessions as entries in JSON files, so starting, ending and
 * inspecting a process are reads and edits of data and no real program runs. A handle keeps just
 * the world and a pid and looks its entry up again on each query, so a change made through one
 * handle or by an edit of the file shows up in the others. Both launchers end in one function that
 * adds the entry, logs the start and returns such a handle. Session lookups combine the session
 * file with the process list, and the process class relies on them to place what it launches.
 */
#include "platform/sim/sim_processes.h"

#include <unistd.h>

#include <algorithm>
#include <thread>

#include "platform/path.h"
#include "platform/sim/json_util.h"
#include "platform/win_errors.h"

namespace dorv::plat::sim {

namespace {

constexpr const char* kProcessesFile = "processes.json";
constexpr long kInvalidParameter = 87;

// A process runs while its "alive" flag is not false and its end time, if set, is still ahead; 0
// means no end time. With an end time of 1000 it is alive at 999 and over at 1000, with no write
// to the file.
bool aliveNow(const json& p) {
  if (!valueOr(p, "alive", true)) return false;
  int64_t endsAt = valueOr<int64_t>(p, "ends_at_unix_ms", 0);
  return endsAt == 0 || endsAt > nowUnixMs();
}

// Returns the first match as a pointer into `list`, valid as long as that list is neither
// destroyed nor changed. Content that is not an array counts as holding no process.
const json* findPid(const json& list, uint32_t pid) {
  if (!list.is_array()) return nullptr;
  for (const auto& p : list) {
    if (valueOr<uint32_t>(p, "pid", 0) == pid) return &p;
  }
  return nullptr;
}

Error noProcess(uint32_t pid) {
  return sysError("OpenProcess " + std::to_string(pid) + ": The parameter is incorrect.", kInvalidParameter);
}

class SimProcessHandle : public ProcessHandle {
 public:
  SimProcessHandle(World world, uint32_t pid) : world_(std::move(world)), pid_(pid) {}

  uint32_t pid() const override { return pid_; }

  Result<std::string> imagePath() override {
    auto p = entry();
    if (!p) return p.error();
    return valueOr<std::string>(*p, "image", valueOr<std::string>(*p, "exe", ""));
  }

  Result<std::chrono::system_clock::time_point> creationTime() override {
    auto p = entry();
    if (!p) return p.error();
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(valueOr<int64_t>(*p, "created_unix_ms", 0)));
  }

  // The entry is checked before the deadline, so a zero timeout still gives a true answer for an
  // ended process. It polls every 20 ms or for the time left, if shorter: a 50 ms timeout sleeps
  // about 20, 20 and 10 and then checks once more. An entry that vanishes meanwhile is an error,
  // not an exit.
  Result<bool> wait(std::chrono::milliseconds timeout) override {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (true) {
      auto p = entry();
      if (!p) return p.error();
      if (!aliveNow(*p)) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
          std::chrono::milliseconds(20), until - std::chrono::steady_clock::now()));
    }
  }

  // An entry that cannot be read or is gone counts as exited, unlike in wait().
  bool exited() override {
    auto p = entry();
    return !p || !aliveNow(*p);
  }

  Error terminate(uint32_t exitCode) override {
    return world_.update(kProcessesFile, json::array(), [&](json& list) -> Error {
      const json* p = findPid(list, pid_);
      if (!p) return noProcess(pid_);
      json& e = const_cast<json&>(*p);
      // The exit code is set while the entry still counts as alive, so ending a process that is
      // already over succeeds and keeps its earlier code.
      if (aliveNow(e)) e["exit_code"] = exitCode;
      e["alive"] = false;
      return {};
    });
  }

 private:
  // Returns a copy, because the list that was read ends with this call.
  Result<json> entry() {
    auto list = world_.read(kProcessesFile, json::array());
    if (!list) return list.error();
    const json* p = findPid(*list, pid_);
    if (!p) return noProcess(pid_);
    return *p;
  }

  World world_;
  uint32_t pid_;
};

}  // namespace

Result<std::unique_ptr<ProcessHandle>> launchSimProcess(const World& world, uint32_t session, const std::string& exe,
                                                        const std::vector<std::string>& args, bool diesAtOnce) {
  uint32_t pid = 0;
  int64_t now = nowUnixMs();
  Error e = world.update(kProcessesFile, json::array(), [&](json& list) -> Error {
    if (!list.is_array()) list = json::array();
    pid = 5000;
    // The new pid is 5000 or 4 above the highest listed one, whichever is larger: pids 4120 and
    // 5000 give 5004, while 4120 alone gives 5000. Ended entries count too, so their pids are not
    // reused while they are listed.
    for (const auto& p : list) pid = std::max(pid, valueOr<uint32_t>(p, "pid", 0) + 4);
    list.push_back({{"pid", pid},
                    {"exe", std::string(path::base(exe))},
                    {"image", exe},
                    {"session", session},
                    {"created_unix_ms", now},
                    {"alive", !diesAtOnce},
                    {"args", args}});
    return {};
  });
  // The log line is written after the entry is stored, so a failed update leaves no trace of a
  // start.
  if (e) return e;
  json line = {{"pid", pid}, {"session", session}, {"path", exe}, {"args", args}, {"desktop", "winsta0\\default"}};
  if (Error l = world.appendLine("launches.log", line.dump())) return l;
  return std::unique_ptr<ProcessHandle>(std::make_unique<SimProcessHandle>(world, pid));
}

Result<std::vector<ProcessEntry>> SimProcesses::snapshot() {
  auto list = world_.read(kProcessesFile, json::array());
  if (!list) return list.error();
  std::vector<ProcessEntry> out;
  if (!list->is_array()) return Error::make("processes.json: a list of processes expected");
  for (const auto& p : *list) {
    if (aliveNow(p)) out.push_back({valueOr<uint32_t>(p, "pid", 0), valueOr<std::string>(p, "exe", "")});
  }
  return out;
}

// Ended processes can be opened as long as they are listed; the handle then reports them as
// exited.
Result<std::unique_ptr<ProcessHandle>> SimProcesses::open(uint32_t pid) {
  auto list = world_.read(kProcessesFile, json::array());
  if (!list) return list.error();
  if (!findPid(*list, pid)) return noProcess(pid);
  return std::unique_ptr<ProcessHandle>(std::make_unique<SimProcessHandle>(world_, pid));
}

Result<uint32_t> SimProcesses::sessionOf(uint32_t pid) { return SimSessions(world_).sessionOfProcess(pid); }

Result<std::unique_ptr<ProcessHandle>> SimProcesses::launch(const std::string& path, const std::vector<std::string>& args) {
  auto own = sessionOf(static_cast<uint32_t>(::getpid()));
  // The launched process inherits the session of this real process, or session 0 when the lookup
  // fails.
  return launchSimProcess(world_, own ? *own : 0, path, args, false);
}

std::optional<uint32_t> SimSessions::consoleSession() {
  auto doc = world_.read("sessions.json", json::object());
  if (!doc) return std::nullopt;
  int64_t console = valueOr<int64_t>(*doc, "console", 1);
  // A negative number in the file stands for a computer with no console session.
  if (console < 0) return std::nullopt;
  return static_cast<uint32_t>(console);
}

Result<uint32_t> SimSessions::sessionOfProcess(uint32_t pid) {
  auto doc = world_.read("sessions.json", json::object());
  if (!doc) return doc.error();
  // An explicit "pid_session" entry wins over the process list, which lets the file place a pid
  // that the list does not hold or override one that it does.
  if (const json* map = findFold(*doc, "pid_session")) {
    if (const json* s = findFold(*map, std::to_string(pid))) return s->get<uint32_t>();
  }
  auto list = world_.read(kProcessesFile, json::array());
  if (list) {
    if (const json* p = findPid(*list, pid)) return valueOr<uint32_t>(*p, "session", 0);
  }
  // Unlisted processes (the agent itself, a tool the test runs) sit on the console.
  return static_cast<uint32_t>(valueOr<int64_t>(*doc, "console", 1));
}

Result<bool> SimSessions::processInAdmins(uint32_t pid) {
  auto doc = world_.read("sessions.json", json::object());
  if (!doc) return doc.error();
  auto admins = valueOr<std::vector<uint32_t>>(*doc, "admins", {});
  return std::find(admins.begin(), admins.end(), pid) != admins.end();
}

Result<std::unique_ptr<ProcessHandle>> SimSessions::launchInSession(uint32_t session, const std::string& path,
                                                                    const std::vector<std::string>& args) {
  auto doc = world_.read("sessions.json", json::object());
  if (!doc) return doc.error();
  bool hasUser = false;
  if (const json* list = findFold(*doc, "sessions"); list && list->is_array()) {
    for (const auto& s : *list) {
      // The default of -1 cannot equal an unsigned session number, so an entry without an id
      // matches nothing. If an id is listed twice, the last entry decides. A session that is not
      // listed counts as having no user.
      if (valueOr<int64_t>(s, "id", -1) == session) hasUser = valueOr(s, "token", false);
    }
  }
  if (!hasUser) {
    constexpr long kNoToken = 1008;  // ERROR_NO_TOKEN
    return Error::withCause("no user in session " + std::to_string(session) +
                                ": An attempt was made to reference a token that does not exist.",
                            sysError("WTSQueryUserToken", kNoToken));
  }
  // With "dies_at_once" the launch itself succeeds, but the returned handle reports an ended
  // process from the start.
  return launchSimProcess(world_, session, path, args, valueOr(*doc, "dies_at_once", false));
}

}  // namespace dorv::plat::sim
