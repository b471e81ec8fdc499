#pragma once

// The same USB/IP stream carried the way one would without DORV: a pair of stunnel processes,
// a client end on this side and a server end in front of usbipd, TLS only.

#include <cstdint>
#include <filesystem>
#include <memory>

#include "base/result.h"
#include "support/child_process.h"

namespace dorv::bench {

class StunnelPair {
 public:
  // Carries 127.0.0.1:`usbipdPort` through TLS; fails when stunnel4 is not installed.
  static Result<std::unique_ptr<StunnelPair>> start(uint16_t usbipdPort);
  ~StunnelPair();

  // The client end's port.
  uint16_t port() const { return clientPort_; }

 private:
  StunnelPair() = default;

  std::filesystem::path dir_;
  std::unique_ptr<testing::ChildProcess> server_, client_;
  uint16_t clientPort_ = 0;
};

}  // namespace dorv::bench
