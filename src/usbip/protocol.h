#pragma once

// The parts of the USB/IP wire protocol (the Linux USB/IP project's, spoken by usbipd-win and
// usbip-win2) that the gate and the wire profile read. Every multi-byte field is big-endian.

#include <cstddef>
#include <cstdint>

namespace dorv::usbip {

inline constexpr uint16_t kVersion = 0x0111;

inline constexpr uint16_t kOpReqDevlist = 0x8005;
inline constexpr uint16_t kOpReqImport = 0x8003;
inline constexpr uint16_t kOpRepImport = 0x0003;

inline constexpr uint32_t kCmdSubmit = 1;
inline constexpr uint32_t kCmdUnlink = 2;
inline constexpr uint32_t kRetSubmit = 3;
inline constexpr uint32_t kRetUnlink = 4;

inline constexpr size_t kOpHeaderSize = 8;
inline constexpr size_t kBusIdSize = 32;
inline constexpr size_t kImportRequestSize = kOpHeaderSize + kBusIdSize;
inline constexpr size_t kDeviceRecordSize = 312;
inline constexpr size_t kUrbHeaderSize = 48;
inline constexpr size_t kIsoDescriptorSize = 16;

// Offsets in the 48-byte URB header.
inline constexpr size_t kUrbCommand = 0;
inline constexpr size_t kUrbSeq = 4;
inline constexpr size_t kUrbDirection = 12;
inline constexpr size_t kUrbEndpoint = 16;
inline constexpr size_t kUrbStatus = 20;
inline constexpr size_t kUrbLength = 24;
inline constexpr size_t kUrbIsoPackets = 32;

inline constexpr uint32_t kDirOut = 0;
inline constexpr uint32_t kDirIn = 1;

// Mass-storage Bulk-Only Transport wrappers.
inline constexpr size_t kCbwSize = 31;
inline constexpr size_t kCswSize = 13;

inline uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

}  // namespace dorv::usbip
