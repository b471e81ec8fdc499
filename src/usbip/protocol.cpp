/*
 * Converts USB/IP headers and records to and from their wire bytes, without keeping state.
 * Encoders and decoders mirror each other's offsets, so a layout change must be made on both
 * sides. The decoders with fixed offsets do not check the size of their input: the caller must
 * pass a view at least as long as the record.
 */
#include "usbip/protocol.h"

#include <algorithm>
#include <cstring>

namespace dorv::usbip {

namespace {

// Clearing the whole field first provides the zero padding. Text as long as the field or longer
// fills it completely, leaving no terminating zero.
void putText(uint8_t* p, size_t size, std::string_view text) {
  std::memset(p, 0, size);
  std::memcpy(p, text.data(), std::min(size, text.size()));
}

// Stops at the first zero or at the end of the field, so a completely filled field without a
// terminator is read correctly.
std::string getText(const uint8_t* p, size_t size) {
  size_t n = 0;
  while (n < size && p[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(p), n);
}

}  // namespace

std::array<uint8_t, 8> SetupPacket::encode() const {
  // The setup packet is USB data, so its 16-bit fields stay little-endian inside the header.
  return {requestType,
          request,
          static_cast<uint8_t>(value),
          static_cast<uint8_t>(value >> 8),
          static_cast<uint8_t>(index),
          static_cast<uint8_t>(index >> 8),
          static_cast<uint8_t>(length),
          static_cast<uint8_t>(length >> 8)};
}

SetupPacket SetupPacket::decode(ByteView b) {
  SetupPacket s;
  s.requestType = b[0];
  s.request = b[1];
  // Low byte first, the reverse of be16: bytes 0x12 0x01 give 0x0112.
  s.value = static_cast<uint16_t>(b[2] | (b[3] << 8));
  s.index = static_cast<uint16_t>(b[4] | (b[5] << 8));
  s.length = static_cast<uint16_t>(b[6] | (b[7] << 8));
  return s;
}

std::array<uint8_t, kOpHeaderSize> encodeOpHeader(const OpHeader& h) {
  std::array<uint8_t, kOpHeaderSize> out{};
  putBe16(&out[0], h.version);
  putBe16(&out[2], h.code);
  putBe32(&out[4], h.status);
  return out;
}

OpHeader decodeOpHeader(ByteView b) {
  return {be16(&b[0]), be16(&b[2]), be32(&b[4])};
}

std::array<uint8_t, kBusIdSize> encodeBusId(std::string_view busid) {
  std::array<uint8_t, kBusIdSize> out{};
  putText(out.data(), out.size(), busid);
  return out;
}

std::string decodeBusId(ByteView field) { return getText(field.data(), field.size()); }

// Here and below the header starts the buffer rather than being inserted into an empty one,
// which draws a false overflow warning from g++ 12 at -O3.
Bytes encodeImportRequest(std::string_view busid) {
  Bytes out(kOpHeaderSize + kBusIdSize);
  auto head = encodeOpHeader({kVersion, kOpReqImport, 0});
  std::copy(head.begin(), head.end(), out.begin());
  // The field starts at offset 8 and takes the remaining 32 of the 40 bytes.
  putText(&out[kOpHeaderSize], kBusIdSize, busid);
  return out;
}

// The device record follows only a kImportOk status with a device given, so a reply is either 8
// bytes or 8 + 312 = 320.
Bytes encodeImportReply(uint32_t status, const DeviceRecord* device) {
  auto head = encodeOpHeader({kVersion, kOpRepImport, status});
  Bytes out(head.begin(), head.end());
  if (status == kImportOk && device) appendDeviceRecord(out, *device);
  return out;
}

void appendDeviceRecord(Bytes& out, const DeviceRecord& d) {
  size_t at = out.size();
  out.resize(at + kDeviceRecordSize);
  // Taken after the resize, which may move the buffer and would leave an earlier pointer dangling.
  uint8_t* p = &out[at];
  // The two texts take 256 + 32 = 288 bytes, where the numbers start; three 4-byte, three 2-byte
  // and six 1-byte fields then add 24, which makes 312.
  putText(p, 256, d.path);
  putText(p + 256, kBusIdSize, d.busid);
  putBe32(p + 288, d.busnum);
  putBe32(p + 292, d.devnum);
  putBe32(p + 296, d.speed);
  putBe16(p + 300, d.idVendor);
  putBe16(p + 302, d.idProduct);
  putBe16(p + 304, d.bcdDevice);
  p[306] = d.deviceClass;
  p[307] = d.deviceSubClass;
  p[308] = d.deviceProtocol;
  p[309] = d.configurationValue;
  p[310] = d.numConfigurations;
  p[311] = d.numInterfaces;
}

DeviceRecord decodeDeviceRecord(ByteView b) {
  const uint8_t* p = b.data();
  DeviceRecord d;
  d.path = getText(p, 256);
  d.busid = getText(p + 256, kBusIdSize);
  d.busnum = be32(p + 288);
  d.devnum = be32(p + 292);
  d.speed = be32(p + 296);
  d.idVendor = be16(p + 300);
  d.idProduct = be16(p + 302);
  d.bcdDevice = be16(p + 304);
  d.deviceClass = p[306];
  d.deviceSubClass = p[307];
  d.deviceProtocol = p[308];
  d.configurationValue = p[309];
  d.numConfigurations = p[310];
  d.numInterfaces = p[311];
  return d;
}

void appendInterfaceRecord(Bytes& out, const InterfaceRecord& i) {
  // The fourth byte is padding that brings the record to kInterfaceRecordSize; the decoder ignores
  // it.
  out.insert(out.end(), {i.interfaceClass, i.interfaceSubClass, i.interfaceProtocol, 0});
}

InterfaceRecord decodeInterfaceRecord(ByteView b) { return {b[0], b[1], b[2]}; }

std::array<uint8_t, kUrbHeaderSize> encodeUrbHeader(const UrbHeader& h) {
  std::array<uint8_t, kUrbHeaderSize> out{};
  uint8_t* p = out.data();
  putBe32(p + 0, h.command);
  putBe32(p + 4, h.seqnum);
  putBe32(p + 8, h.devid);
  putBe32(p + 12, h.direction);
  putBe32(p + 16, h.endpoint);
  // The signed fields travel as their two's complement bits: a status of -32 is written as
  // 0xffffffe0, and the cast in decodeUrbHeader turns it back into -32.
  putBe32(p + 20, static_cast<uint32_t>(h.flagsOrStatus));
  putBe32(p + 24, static_cast<uint32_t>(h.length));
  putBe32(p + 28, static_cast<uint32_t>(h.startFrame));
  putBe32(p + 32, static_cast<uint32_t>(h.numberOfPackets));
  putBe32(p + 36, static_cast<uint32_t>(h.intervalOrErrors));
  // Copied without byte swapping, because SetupPacket::encode has already put these 8 bytes in USB
  // order. They fill the header from offset 40 to its end at 48.
  std::memcpy(p + 40, h.setup.data(), 8);
  return out;
}

UrbHeader decodeUrbHeader(ByteView b) {
  const uint8_t* p = b.data();
  UrbHeader h;
  h.command = be32(p + 0);
  h.seqnum = be32(p + 4);
  h.devid = be32(p + 8);
  h.direction = be32(p + 12);
  h.endpoint = be32(p + 16);
  h.flagsOrStatus = static_cast<int32_t>(be32(p + 20));
  h.length = static_cast<int32_t>(be32(p + 24));
  h.startFrame = static_cast<int32_t>(be32(p + 28));
  h.numberOfPackets = static_cast<int32_t>(be32(p + 32));
  h.intervalOrErrors = static_cast<int32_t>(be32(p + 36));
  std::memcpy(h.setup.data(), p + 40, 8);
  return h;
}

// Appends one 16-byte descriptor behind whatever `out` already holds, so repeated calls build the
// list that follows a payload.
void appendIsoDescriptor(Bytes& out, const IsoDescriptor& d) {
  size_t at = out.size();
  out.resize(at + kIsoDescriptorSize);
  putBe32(&out[at], d.offset);
  putBe32(&out[at + 4], d.length);
  putBe32(&out[at + 8], d.actualLength);
  putBe32(&out[at + 12], static_cast<uint32_t>(d.status));
}

IsoDescriptor decodeIsoDescriptor(ByteView b) {
  // Only the status is signed, since it carries a negative errno value.
  return {be32(&b[0]), be32(&b[4]), be32(&b[8]), static_cast<int32_t>(be32(&b[12]))};
}

}  // namespace dorv::usbip
