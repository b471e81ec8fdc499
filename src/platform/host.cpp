/*
 * Holds the process-wide host, built on first use, behind one mutex.
 */
#include "platform/host.h"

#include <mutex>

namespace dorv::plat {

namespace {
std::mutex mu;
std::shared_ptr<Host> current;
}  // namespace

std::shared_ptr<Host> currentHost() {
  std::lock_guard lock(mu);
  // makeNativeHost runs under the lock, so it must not call host().
  if (!current) current = makeNativeHost();
  return current;
}

void setHost(std::shared_ptr<Host> h) {
  std::lock_guard lock(mu);
  current = std::move(h);
}

}  // namespace dorv::plat
