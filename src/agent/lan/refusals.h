#pragma once

// Refused LAN connections are counted and logged at most once a minute, so a scanner or a
// misconfigured peer cannot fill the log.

#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/error.h"

namespace dorv::agent::lan {

class Refusals {
 public:
  // `from` is the remote host (or host and port); the first refusal is always logged.
  void refused(const std::string& from, const Error& err);

 private:
  std::mutex mu;
  int count = 0;                                 // (mu) since the last line
  std::optional<timing::TimePoint> reportedAt;   // (mu)
};

}  // namespace dorv::agent::lan
