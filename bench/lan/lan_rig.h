#pragma once

// The LAN path between two agents, built from the agent's own pieces and nothing else: on the
// exporter's side the LAN listener (TLS 1.3, session hello), the E2E responder, the USB/IP
// gate and the export pipe to usbipd; on the importer's side a local listener whose every
// connection dials the LAN listener with the pinned certificate, runs the E2E initiator and
// pipes. Each side runs on an I/O thread of its own, as the two agents would.

#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"

namespace dorv::bench {

class LanRig {
 public:
  // Exports bus id `busid` of the usbipd listening on 127.0.0.1:`usbipdPort`.
  static Result<std::unique_ptr<LanRig>> start(uint16_t usbipdPort, std::string busid);
  ~LanRig();

  // Where a USB/IP client connects, as usbip-win2 connects to the importer's listener.
  uint16_t port() const;

  struct Impl;

 private:
  explicit LanRig(std::unique_ptr<Impl> impl);

  std::unique_ptr<Impl> impl_;
};

}  // namespace dorv::bench
