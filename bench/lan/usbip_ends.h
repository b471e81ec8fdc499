#pragma once

// The two agents' ends of one USB/IP session, whatever carries it between them: on the
// exporter's side the E2E responder, the USB/IP gate and the export pipe to usbipd; on the
// importer's side the E2E initiator and the pipe to usbip-win2's connection.

#include <cstdint>
#include <memory>
#include <string>

#include "base/async.h"
#include "base/result.h"
#include "e2e/keys.h"
#include "net/stream.h"

namespace dorv::bench {

struct UsbipEnds {
  // Fresh keys for both agents; `session` binds the E2E handshake, `busid` is the exported
  // device of the usbipd listening on 127.0.0.1:`usbipdPort`.
  static Result<UsbipEnds> make(std::string session, std::string busid, uint16_t usbipdPort);

  Task<void> serveExport(std::shared_ptr<net::Stream> conn) const;
  Task<void> serveImport(std::shared_ptr<net::Stream> local, std::shared_ptr<net::Stream> remote) const;

  e2e::KeyPair exporterKeys{}, importerKeys{};
  std::string session, busid;
  uint16_t usbipdPort = 0;
};

}  // namespace dorv::bench
