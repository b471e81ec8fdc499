#pragma once

// Starting our own programs (dorv-server, dorv-agent) from tests and benchmarks: their output
// is collected by a thread, so a test polls it without blocking its io_context.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"

namespace dorv::testing {

class ChildProcess {
 public:
  // Starts `argv` with the test's environment plus `env`; standard output and standard error
  // are collected together.
  static Result<std::unique_ptr<ChildProcess>> start(const std::vector<std::string>& argv,
                                                     const std::map<std::string, std::string>& env = {});
  // Ends the child (SIGKILL) if it still runs.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Everything the child wrote so far (all of it once the child was waited for).
  std::string output() const;
  // Waits up to `limit` for the exit; the exit code (128 + signal when a signal ended it), or
  // -1 while it still runs.
  int wait(std::chrono::milliseconds limit);
  // Sends SIGTERM without waiting.
  void terminate();
  // Sends SIGTERM and waits up to `grace` for the exit, then SIGKILL. Returns the exit code.
  int stop(std::chrono::milliseconds grace = std::chrono::seconds(10));

 private:
  ChildProcess(pid_t pid, int outFd);
  void collect();

  pid_t pid_;
  int outFd_;
  bool reaped_ = false;
  int exitCode_ = -1;
  mutable std::mutex mu_;
  std::string output_;
  std::thread reader_;
};

struct ProgramRun {
  int exitCode = -1;
  std::string output;
};

// Runs `argv` to its end (killed after `limit`).
Result<ProgramRun> runProgram(const std::vector<std::string>& argv,
                              std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace dorv::testing
