#pragma once

#include "platform/processes.h"
#include "platform/sessions.h"
#include "platform/sim/world.h"

namespace dorv::plat::sim {

// Other processes of the simulated computer, in state/processes.json:
//   [{"pid":4120, "exe":"dorv.exe", "image":"C:\\...\\dorv.exe", "session":1,
//     "created_unix_ms":..., "alive":true, "ends_at_unix_ms":0, "exit_code":0}]
// `wait` and `terminate` flip "alive"; "ends_at_unix_ms" lets a process end by itself.
// `launch` appends an entry and logs the start to state/launches.log.
class SimProcesses : public Processes {
 public:
  explicit SimProcesses(World world) : world_(std::move(world)) {}

  Result<std::vector<ProcessEntry>> snapshot() override;
  Result<std::unique_ptr<ProcessHandle>> open(uint32_t pid) override;
  Result<uint32_t> sessionOf(uint32_t pid) override;
  Result<std::unique_ptr<ProcessHandle>> launch(const std::string& path, const std::vector<std::string>& args) override;

 private:
  World world_;
};

// User sessions in state/sessions.json:
//   {"console":1, "sessions":[{"id":1,"user":"anna","token":true},{"id":3,"token":false}],
//    "admins":[pids], "pid_session":{"<pid>":2}, "dies_at_once":false}
class SimSessions : public Sessions {
 public:
  explicit SimSessions(World world) : world_(std::move(world)) {}

  std::optional<uint32_t> consoleSession() override;
  Result<uint32_t> sessionOfProcess(uint32_t pid) override;
  Result<bool> processInAdmins(uint32_t pid) override;
  Result<std::unique_ptr<ProcessHandle>> launchInSession(uint32_t session, const std::string& path,
                                                         const std::vector<std::string>& args) override;

 private:
  World world_;
};

// Appends a process entry (a new pid) and logs the start; shared by both launchers.
Result<std::unique_ptr<ProcessHandle>> launchSimProcess(const World& world, uint32_t session, const std::string& path,
                                                        const std::vector<std::string>& args, bool diesAtOnce);

}  // namespace dorv::plat::sim
