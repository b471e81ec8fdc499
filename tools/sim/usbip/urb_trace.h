#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "base/timing.h"
#include "sim/usbip/urb_checks.h"

namespace dorv::usbipsim {

// A per-connection log of URBs for debugging and benchmarks: one line per submit, return and
// unlink with the time since the connection started, for example
//   +0.000412 return seq=7 ep=1 dir=in len=512 status=0
class UrbTrace {
 public:
  // A trace file "<dir>/<side>-<busid>-<connection>.trace"; null when `dir` is empty or the file
  // cannot be made (tracing never stops the data path).
  static std::unique_ptr<UrbTrace> open(const std::string& dir, std::string_view side,
                                        std::string_view busid, uint64_t connection);
  ~UrbTrace();

  void submit(uint32_t seq, uint32_t endpoint, uint32_t direction, int32_t length);
  void returned(uint32_t seq, uint32_t endpoint, uint32_t direction, int32_t length, int32_t status);
  void unlink(uint32_t seq, uint32_t target, int32_t status);

  const std::string& path() const { return path_; }

 private:
  UrbTrace(std::FILE* f, std::string path) : f_(f), path_(std::move(path)) {}
  double elapsed() const;

  std::FILE* f_;
  std::string path_;
  timing::Clock::time_point started_ = timing::Clock::now();
};

}  // namespace dorv::usbipsim
