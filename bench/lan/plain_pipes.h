#pragma once

// The floor under the LAN path: the same two hops between the client and usbipd (the importer's
// pipe, then the exporter's), each on an I/O thread of its own, but plain TCP with no TLS, no
// E2E and no USB/IP gate. What the LAN path adds above this is its security layers.

#include <cstdint>
#include <memory>

#include "base/result.h"

namespace dorv::bench {

class PlainPipes {
 public:
  static Result<std::unique_ptr<PlainPipes>> start(uint16_t usbipdPort);
  ~PlainPipes();

  uint16_t port() const;

  struct Impl;

 private:
  explicit PlainPipes(std::unique_ptr<Impl> impl);

  std::unique_ptr<Impl> impl_;
};

}  // namespace dorv::bench
