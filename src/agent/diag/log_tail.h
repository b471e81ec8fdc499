#pragma once

// The end of the agent's log, for the maker's support: known only when the service writes the
// log to its file.

#include <cstddef>
#include <string>

#include "base/result.h"

namespace dorv::agent {

inline constexpr size_t kLogTail = 262144;

// Set once by the service when it opens agent.log.
void setLogFilePath(std::string path);
std::string logFilePath();

// The last `limit` bytes of the file (all of a shorter one). Blocking.
Result<std::string> logTail(const std::string& path, size_t limit = kLogTail);

}  // namespace dorv::agent
