#pragma once

// Counts failed attempts per client address within a window, so a client cannot try pairing
// codes or tokens one after the other. Time comes from the clock seam, which tests drive.

#include <cstddef>
#include <map>
#include <string>

#include "base/clock.h"

namespace dorv::server {

class AttemptLimiter {
 public:
  AttemptLimiter(size_t allowedFailures, timing::Duration window)
      : allowed_(allowedFailures), window_(window) {}

  // False once the address has used up its failures in the current window.
  bool allowed(const std::string& address);
  void failed(const std::string& address);

 private:
  struct Count {
    size_t failures = 0;
    timing::TimePoint since;
  };
  void forgetOld(timing::TimePoint now);

  size_t allowed_;
  timing::Duration window_;
  std::map<std::string, Count> counts_;
};

}  // namespace dorv::server
