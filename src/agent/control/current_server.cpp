/*
 * Holds one process-wide string behind a file-local mutex; callers get a copy, never a reference
 * that outlives the lock.
 */
#include "agent/control/current_server.h"

#include <mutex>

namespace dorv::agent {

namespace {
std::mutex mu;
std::string value;
}  // namespace

std::string currentServer() {
  std::lock_guard lock(mu);
  return value;
}

void setCurrentServer(std::string base) {
  std::lock_guard lock(mu);
  value = std::move(base);
}

}  // namespace dorv::agent
