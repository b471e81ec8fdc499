/*
 * Reads an import request in two parts, checking each against the gate rules before going on.
 */
#include "usbip/gate.h"

#include <string>

#include "usbip/gate_rules.h"
#include "usbip/protocol.h"

namespace dorv::usbip {

Task<Result<Bytes>> Gate(net::Stream& reader, std::string busid) {
  Bytes request(kImportRequestSize);
  const std::span<uint8_t> all(request);
  if (auto err = co_await net::readFull(reader, all.first(kOpHeaderSize))) co_return err;
  // Must precede the second read: a DEVLIST request ends after its header, so waiting for a bus id
  // would stall.
  if (auto err = checkOperation(all.first(kOpHeaderSize))) co_return err;
  if (auto err = co_await net::readFull(reader, all.subspan(kOpHeaderSize))) co_return err;
  if (auto err = checkBusId(all.subspan(kOpHeaderSize), busid)) co_return err;
  co_return request;
}

}  // namespace dorv::usbip
