#pragma once

// The simulated usbipd on a thread of its own, as a separate service process would run it:
// tests and benchmarks talk to it over loopback TCP from their own executors.

#include <cstdint>
#include <thread>

#include "sim/usbip/usbip_sim.h"

namespace dorv::usbipsim {

class UsbipdThread {
 public:
  // Starts serving and returns once listening, or once starting failed. `options.ctx` and
  // `options.onListening` are this object's own.
  explicit UsbipdThread(UsbipdOptions options);
  ~UsbipdThread();  // stops the service and joins
  UsbipdThread(const UsbipdThread&) = delete;
  UsbipdThread& operator=(const UsbipdThread&) = delete;

  // The bound port; 0 when the service could not start, and then startError() tells why.
  uint16_t port() const { return port_; }
  const Error& startError() const { return startError_; }

 private:
  Context ctx_ = Context::background().withCancel();
  std::thread thread_;
  uint16_t port_ = 0;
  Error startError_;
};

}  // namespace dorv::usbipsim
