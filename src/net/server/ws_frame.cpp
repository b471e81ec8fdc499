/*
 * Turns wire bytes into WebSocket frame headers and back, and handles the masking and close
 * payloads that go with them. A reader retries parseHeader until it returns true, lets fault judge
 * the result, and only then uses the length and mask to read and unmask the payload. No state is
 * kept between calls: the caller supplies the unread bytes, whether a message is under way and the
 * offset into the payload.
 */
#include "net/server/ws_frame.h"

#include <algorithm>
#include <cstring>

#include "base/strings.h"

namespace dorv::net::server::frame {

bool parseHeader(std::string_view bytes, Header& out) {
  auto at = [&](size_t i) { return static_cast<uint8_t>(bytes[i]); };
  if (bytes.size() < 2) return false;
  out.fin = (at(0) & 0x80) != 0;
  out.rsv = (at(0) >> 4) & 0x7;
  out.opcode = static_cast<Opcode>(at(0) & 0x0F);
  out.masked = (at(1) & 0x80) != 0;
  uint8_t shortLength = at(1) & 0x7F;
  size_t lengthBytes = shortLength == 126 ? 2 : shortLength == 127 ? 8 : 0;
  size_t size = 2 + lengthBytes + (out.masked ? 4 : 0);
  // The first two bytes fix the full size: a masked frame with a 16-bit length needs 2 + 2 + 4 =
  // 8. On false, `out` is only partly filled, so the caller must parse again from the first byte.
  if (bytes.size() < size) return false;
  out.length = lengthBytes == 0 ? shortLength : 0;
  // Big-endian: the bytes 0x01 0x00 give 256.
  for (size_t i = 0; i < lengthBytes; ++i) out.length = (out.length << 8) | at(2 + i);
  if (out.masked) std::memcpy(out.mask.data(), bytes.data() + 2 + lengthBytes, 4);
  out.size = size;
  return true;
}

const char* fault(const Header& h, bool inMessage) {
  if (h.rsv != 0) return "reserved bits set";
  if (!h.masked) return "client frame not masked";
  if (h.length >> 63) return "frame length out of range";
  switch (h.opcode) {
    case Opcode::kContinuation:
      return inMessage ? nullptr : "continuation without a message";
    case Opcode::kText:
    case Opcode::kBinary:
      return inMessage ? "new message inside a fragmented one" : nullptr;
    case Opcode::kClose:
    case Opcode::kPing:
    case Opcode::kPong:
      if (!h.fin) return "fragmented control frame";
      if (h.length > kMaxControlPayload) return "control frame too long";
      return nullptr;
  }
  // The opcode was cast from four raw bits, so it can hold a value without an enumerator, such as
  // 0x3, which matches no case above.
  return "unknown opcode";
}

size_t writeHeader(uint8_t* out, Opcode op, uint64_t length) {
  out[0] = 0x80 | static_cast<uint8_t>(op);
  if (length < 126) {
    out[1] = static_cast<uint8_t>(length);
    return 2;
  }
  size_t lengthBytes = length <= 0xFFFF ? 2 : 8;
  out[1] = lengthBytes == 2 ? 126 : 127;
  for (size_t i = 0; i < lengthBytes; ++i) {
    // Most significant byte first: length 300 is written as 126, 0x01, 0x2C.
    out[2 + i] = static_cast<uint8_t>(length >> (8 * (lengthBytes - 1 - i)));
  }
  return 2 + lengthBytes;
}

void unmask(char* data, size_t size, const std::array<uint8_t, 4>& mask, size_t offset) {
  // Eight bytes at a time: the mask repeats every four, so a word of two copies, turned to
  // where `data` starts, lines up with every eight-byte step.
  uint8_t wide[8];
  // With offset 5 the word starts at mask[1], so a payload may arrive in pieces of any size.
  for (size_t i = 0; i < 8; ++i) wide[i] = mask[(offset + i) % 4];
  uint64_t key;
  std::memcpy(&key, wide, 8);
  size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    uint64_t word;
    std::memcpy(&word, data + i, 8);
    word ^= key;
    std::memcpy(data + i, &word, 8);
  }
  for (; i < size; ++i) data[i] = static_cast<char>(data[i] ^ wide[i % 4]);
}

std::string closePayload(uint16_t code, std::string_view reason) {
  // Code 0 is what parseClosePayload reports for an empty payload, so a close without a code is
  // answered without one.
  if (code == 0) return {};
  std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  reason = reason.substr(0, kMaxControlPayload - 2);
  // A cut must not split a character: the reason has to stay valid UTF-8.
  while (!reason.empty() && !isValidUtf8(reason)) reason.remove_suffix(1);
  payload += reason;
  return payload;
}

namespace {
bool mayBeSent(uint16_t code) {
  if (code >= 3000 && code <= 4999) return true;  // registered and private codes
  return code >= 1000 && code <= 1014 && code != 1004 && code != 1005 && code != 1006;
}
}  // namespace

bool parseClosePayload(std::string_view payload, uint16_t& code) {
  code = 0;
  if (payload.empty()) return true;
  if (payload.size() < 2) return false;
  // The unsigned casts prevent sign extension: 0x03 0xE8 must give 1000.
  code = static_cast<uint16_t>((static_cast<uint8_t>(payload[0]) << 8) | static_cast<uint8_t>(payload[1]));
  return mayBeSent(code) && isValidUtf8(payload.substr(2));
}

}  // namespace dorv::net::server::frame
