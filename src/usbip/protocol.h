#pragma once

// The USB/IP wire format (the Linux USB/IP project's protocol, spoken by usbipd-win and
// usbip-win2), one definition for the agent's gate and wire profile and for the device
// simulator. Every multi-byte field is big-endian. The parsers read fields in place at the
// offsets below; the records and their pure encoders and decoders serve the simulator.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace dorv::usbip {

inline constexpr uint16_t kVersion = 0x0111;

inline constexpr uint16_t kOpReqDevlist = 0x8005;
inline constexpr uint16_t kOpRepDevlist = 0x0005;
inline constexpr uint16_t kOpReqImport = 0x8003;
inline constexpr uint16_t kOpRepImport = 0x0003;

inline constexpr uint32_t kCmdSubmit = 1;
inline constexpr uint32_t kCmdUnlink = 2;
inline constexpr uint32_t kRetSubmit = 3;
inline constexpr uint32_t kRetUnlink = 4;

inline constexpr uint32_t kDirOut = 0;
inline constexpr uint32_t kDirIn = 1;

inline constexpr size_t kOpHeaderSize = 8;
inline constexpr size_t kBusIdSize = 32;
inline constexpr size_t kImportRequestSize = kOpHeaderSize + kBusIdSize;
inline constexpr size_t kDeviceRecordSize = 312;
inline constexpr size_t kInterfaceRecordSize = 4;
inline constexpr size_t kUrbHeaderSize = 48;
inline constexpr size_t kIsoDescriptorSize = 16;

// The largest transfer and ISO packet count a stream's frames are followed through; a frame
// beyond them is not.
inline constexpr uint32_t kMaxTransfer = 0x2000000;  // 32 MiB
inline constexpr int32_t kMaxIsoPackets = 1024;

// Offsets in the 48-byte URB header.
inline constexpr size_t kUrbCommand = 0;
inline constexpr size_t kUrbSeq = 4;
inline constexpr size_t kUrbDirection = 12;
inline constexpr size_t kUrbEndpoint = 16;
inline constexpr size_t kUrbStatus = 20;
inline constexpr size_t kUrbLength = 24;
inline constexpr size_t kUrbIsoPackets = 32;

// Import reply statuses.
inline constexpr uint32_t kImportOk = 0;
inline constexpr uint32_t kImportUnavailable = 1;
inline constexpr uint32_t kImportBusy = 2;

// URB statuses are negative Linux errno values.
inline constexpr int32_t kStatusOk = 0;
inline constexpr int32_t kStatusStall = -32;      // -EPIPE
inline constexpr int32_t kStatusUnlinked = -104;  // -ECONNRESET
inline constexpr int32_t kStatusShutdown = -108;  // -ESHUTDOWN

inline constexpr uint32_t kSpeedHigh = 3;

// Mass-storage Bulk-Only Transport wrappers.
inline constexpr size_t kCbwSize = 31;
inline constexpr size_t kCswSize = 13;

inline uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}
inline void putBe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void putBe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

struct OpHeader {
  uint16_t version = kVersion;
  uint16_t code = 0;
  uint32_t status = 0;

  bool operator==(const OpHeader&) const = default;
};

// The exported device as the protocol describes it (one 312-byte record).
struct DeviceRecord {
  std::string path;
  std::string busid;
  uint32_t busnum = 0;
  uint32_t devnum = 0;
  uint32_t speed = kSpeedHigh;
  uint16_t idVendor = 0;
  uint16_t idProduct = 0;
  uint16_t bcdDevice = 0;
  uint8_t deviceClass = 0;
  uint8_t deviceSubClass = 0;
  uint8_t deviceProtocol = 0;
  uint8_t configurationValue = 1;
  uint8_t numConfigurations = 1;
  uint8_t numInterfaces = 0;
};

struct InterfaceRecord {
  uint8_t interfaceClass = 0;
  uint8_t interfaceSubClass = 0;
  uint8_t interfaceProtocol = 0;
};

// The 8-byte USB control setup packet carried in CMD_SUBMIT.
struct SetupPacket {
  uint8_t requestType = 0;
  uint8_t request = 0;
  uint16_t value = 0;
  uint16_t index = 0;
  uint16_t length = 0;

  std::array<uint8_t, 8> encode() const;
  static SetupPacket decode(ByteView eight);
};

// The 48-byte URB header in all four forms. Fields not used by a command stay 0.
struct UrbHeader {
  uint32_t command = 0;
  uint32_t seqnum = 0;
  uint32_t devid = 0;
  uint32_t direction = 0;
  uint32_t endpoint = 0;
  // CMD_SUBMIT: transfer flags. RET_SUBMIT, RET_UNLINK: status. CMD_UNLINK: the unlinked seqnum.
  int32_t flagsOrStatus = 0;
  // CMD_SUBMIT: transfer buffer length. RET_SUBMIT: actual length.
  int32_t length = 0;
  int32_t startFrame = 0;
  int32_t numberOfPackets = 0;
  // CMD_SUBMIT: interval. RET_SUBMIT: error count.
  int32_t intervalOrErrors = 0;
  std::array<uint8_t, 8> setup{};

  bool operator==(const UrbHeader&) const = default;
  uint32_t unlinkSeqnum() const { return static_cast<uint32_t>(flagsOrStatus); }
  int32_t status() const { return flagsOrStatus; }
  bool isIn() const { return direction == kDirIn; }
  // ISO descriptors that follow the payload (none when the count is not positive).
  size_t isoBytes() const {
    return numberOfPackets > 0 ? static_cast<size_t>(numberOfPackets) * kIsoDescriptorSize : 0;
  }
};

struct IsoDescriptor {
  uint32_t offset = 0;
  uint32_t length = 0;
  uint32_t actualLength = 0;
  int32_t status = 0;
};

std::array<uint8_t, kOpHeaderSize> encodeOpHeader(const OpHeader& h);
OpHeader decodeOpHeader(ByteView eight);

// The bus id field: the text, zero-padded to 32 bytes (cut when longer).
std::array<uint8_t, kBusIdSize> encodeBusId(std::string_view busid);
std::string decodeBusId(ByteView field);

Bytes encodeImportRequest(std::string_view busid);
Bytes encodeImportReply(uint32_t status, const DeviceRecord* device);
void appendDeviceRecord(Bytes& out, const DeviceRecord& d);
DeviceRecord decodeDeviceRecord(ByteView record);
void appendInterfaceRecord(Bytes& out, const InterfaceRecord& i);
InterfaceRecord decodeInterfaceRecord(ByteView four);

std::array<uint8_t, kUrbHeaderSize> encodeUrbHeader(const UrbHeader& h);
UrbHeader decodeUrbHeader(ByteView fortyEight);

void appendIsoDescriptor(Bytes& out, const IsoDescriptor& d);
IsoDescriptor decodeIsoDescriptor(ByteView sixteen);

}  // namespace dorv::usbip
