#pragma once

// `simtool scm` (the simulated service manager) running a program as the computer's service
// "DORVAgent", in a process of its own; killed when the object goes if it has not ended.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/sim_world.h"

extern char** environ;

namespace dorv::testing {

// Polls `done` in real time until it holds or `limit` passes.
inline bool pollUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

class SimScmRun {
 public:
  // `service` is the program and its arguments; `env` entries ("NAME=value") come on top of this
  // process's environment. The recovery delays are divided by `timeScale`.
  SimScmRun(const SimWorld& pc, const std::vector<std::string>& service, std::vector<std::string> env = {},
            const std::string& timeScale = "1000") {
    std::vector<std::string> args = {"simtool", "scm", "--root", pc.root(), "--"};
    args.insert(args.end(), service.begin(), service.end());
    env.push_back("DORV_SIM_TIME_SCALE=" + timeScale);
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    for (auto& e : env) envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    std::string program = SimWorld::simtoolPath();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execve(program.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
  }
  ~SimScmRun() {
    if (!exit_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  SimScmRun(const SimScmRun&) = delete;
  SimScmRun& operator=(const SimScmRun&) = delete;

  // The stop control.
  void stop() const { ::kill(pid_, SIGTERM); }

  // The supervisor's exit code, once it has ended within the limit.
  std::optional<int> waitExit(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    pollUntil(
        [&] {
          int status = 0;
          if (::waitpid(pid_, &status, WNOHANG) == pid_) exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
          return exit_.has_value();
        },
        limit);
    return exit_;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> exit_;
};

}  // namespace dorv::testing
