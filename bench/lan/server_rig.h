#pragma once

// A session carried by the coordination server's stream: a dorv-server core on a thread of its
// own with two computers of one account, and the two agents' ends (E2E, gate, pipes) each on an
// I/O thread of its own. The importer opens a stream for each connection of usbip-win2; the
// exporter answers the server's "stream.open" by dialling the stream it names.

#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"

namespace dorv::bench {

class ServerRig {
 public:
  // Exports bus id `busid` of the usbipd listening on 127.0.0.1:`usbipdPort`.
  static Result<std::unique_ptr<ServerRig>> start(uint16_t usbipdPort, std::string busid);
  ~ServerRig();

  // Where a USB/IP client connects, as usbip-win2 connects to the importer's listener.
  uint16_t port() const;

  struct Impl;

 private:
  explicit ServerRig(std::unique_ptr<Impl> impl);

  std::unique_ptr<Impl> impl_;
};

}  // namespace dorv::bench
