#pragma once

// Builders of valid USB/IP bytes (big-endian), to record streams in tests.

#include <cstdint>
#include <string_view>

#include "base/bytes.h"
#include "usbip/protocol.h"

namespace dorv::usbip::frames {

inline void put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
inline void put32(Bytes& b, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(v >> shift));
}
inline void append(Bytes& to, ByteView from) { to.insert(to.end(), from.begin(), from.end()); }

inline Bytes opHeader(uint16_t op, uint32_t status = 0, uint16_t version = kVersion) {
  Bytes b;
  put16(b, version);
  put16(b, op);
  put32(b, status);
  return b;
}

// OP_REQ_IMPORT with the bus id zero-padded to 32 bytes (truncated when longer).
inline Bytes importRequest(std::string_view busid) {
  Bytes b = opHeader(kOpReqImport);
  Bytes field(kBusIdSize, 0);
  for (size_t i = 0; i < busid.size() && i < field.size(); ++i) field[i] = static_cast<uint8_t>(busid[i]);
  append(b, field);
  return b;
}

// OP_REP_IMPORT; a successful one carries the 312-byte device record.
inline Bytes importReply(uint32_t status = 0) {
  Bytes b = opHeader(kOpRepImport, status);
  if (status == 0) {
    for (size_t i = 0; i < kDeviceRecordSize; ++i) b.push_back(static_cast<uint8_t>(i));
  }
  return b;
}

struct Urb {
  uint32_t cmd = kCmdSubmit;
  uint32_t seq = 1;
  uint32_t direction = kDirOut;
  uint32_t endpoint = 1;
  int32_t statusOrFlags = 0;
  int32_t length = 0;
  int32_t isoPackets = 0;
};

// A 48-byte URB header followed by `payload` (pass exactly the bytes that follow it on the wire:
// OUT data of a submit, IN data of a reply, then 16 bytes per ISO packet).
inline Bytes urb(const Urb& u, ByteView payload = {}) {
  Bytes b;
  put32(b, u.cmd);
  put32(b, u.seq);
  put32(b, 0x00010002);  // device id
  put32(b, u.direction);
  put32(b, u.endpoint);
  put32(b, static_cast<uint32_t>(u.statusOrFlags));
  put32(b, static_cast<uint32_t>(u.length));
  put32(b, 0);  // start frame
  put32(b, static_cast<uint32_t>(u.isoPackets));
  put32(b, 0);  // interval / error count
  for (int i = 0; i < 8; ++i) b.push_back(0xAA);  // setup packet
  append(b, payload);
  return b;
}

// `n` bytes beginning with `prefix`.
inline Bytes payload(size_t n, std::string_view prefix = {}) {
  Bytes b(n, 0x5A);
  for (size_t i = 0; i < prefix.size() && i < n; ++i) b[i] = static_cast<uint8_t>(prefix[i]);
  return b;
}

}  // namespace dorv::usbip::frames
