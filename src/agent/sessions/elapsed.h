#pragma once

#include <chrono>
#include <cstdint>

#include "base/clock.h"

namespace dorv::agent {

// Whole milliseconds on the agent's clock since `start`, for the sessions' log lines.
inline int64_t msSince(timing::TimePoint start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(timing::now() - start).count();
}

}  // namespace dorv::agent
