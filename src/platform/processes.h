#pragma once

// I. Other processes: snapshot, open by id, wait, end, start.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace dorv::plat {

struct ProcessEntry {
  uint32_t pid = 0;
  std::string exeName;  // file name only, as the snapshot reports it ("dorv.exe")
};

// An open process. Closed when destroyed.
class ProcessHandle {
 public:
  virtual ~ProcessHandle() = default;
  virtual uint32_t pid() const = 0;
  virtual Result<std::string> imagePath() = 0;
  virtual Result<std::chrono::system_clock::time_point> creationTime() = 0;
  // True when the process ended within `timeout`.
  virtual Result<bool> wait(std::chrono::milliseconds timeout) = 0;
  virtual bool exited() = 0;
  virtual Error terminate(uint32_t exitCode) = 0;
};

class Processes {
 public:
  virtual ~Processes() = default;

  virtual Result<std::vector<ProcessEntry>> snapshot() = 0;
  // Opened for query, synchronise and terminate.
  virtual Result<std::unique_ptr<ProcessHandle>> open(uint32_t pid) = 0;
  virtual Result<uint32_t> sessionOf(uint32_t pid) = 0;
  // Starts a program in this process's own session.
  virtual Result<std::unique_ptr<ProcessHandle>> launch(const std::string& path,
                                                        const std::vector<std::string>& args) = 0;
};

}  // namespace dorv::plat
