#pragma once

// The service's log file: records are appended to agent.log until the next one would take it
// past 10 MiB; then it is renamed with a nanosecond suffix and a new one is started, and only
// the four newest renamed files are kept. A log that cannot be written never stops the agent:
// each kind of failure is said once on standard error, and the records meanwhile are dropped.

#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"

namespace dorv::app {

class RotatingLog {
 public:
  struct Limits {
    uint64_t max = 10 * 1024 * 1024;  // bytes in one file
    size_t keep = 4;                  // renamed files kept
  };

  // Opens `path` for appending, creating it; an error when it cannot be opened.
  static Result<std::shared_ptr<RotatingLog>> open(std::string path, Limits limits);
  static Result<std::shared_ptr<RotatingLog>> open(std::string path) { return open(std::move(path), Limits{}); }

  // Appends one record whole (a record larger than the limit still goes into a file of its own).
  void write(std::string_view record);

  const std::string& path() const { return path_; }

 private:
  RotatingLog(std::string path, Limits limits) : path_(std::move(path)), limits_(limits) {}

  Error reopen();  // (lock)
  void rotate();   // (lock)
  void dropOldest();  // (lock)
  // Says a failure on standard error, once for each kind until that kind works again.
  void complain(std::string_view kind, const Error& err);  // (lock)

  const std::string path_;
  const Limits limits_;
  std::mutex mu;
  std::ofstream f;             // (lock) closed when it could not be opened
  uint64_t size = 0;           // (lock) bytes in the current file
  std::set<std::string, std::less<>> failing;  // (lock) failures said and not mended since
  timing::TimePoint nextOpen;                  // (lock) when a closed file is tried again
  timing::TimePoint nextRotate;                // (lock) after a rotation that failed
};

}  // namespace dorv::app
