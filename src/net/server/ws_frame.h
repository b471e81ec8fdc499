#pragma once

// WebSocket frames as a server sees them: headers of client frames read and checked, headers
// of the server's own frames written, payloads unmasked, close payloads made and read.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace dorv::net::server::frame {

enum class Opcode : uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

inline bool isControl(Opcode op) { return (static_cast<uint8_t>(op) & 0x8) != 0; }

inline constexpr size_t kMaxHeaderBytes = 14;      // 2 + 8 length + 4 mask
inline constexpr size_t kMaxServerHeaderBytes = 10;  // a server's frames are not masked
inline constexpr size_t kMaxControlPayload = 125;

struct Header {
  bool fin = false;
  uint8_t rsv = 0;  // the three reserved bits; no extension is negotiated, so they must be 0
  Opcode opcode = Opcode::kContinuation;
  bool masked = false;
  uint64_t length = 0;
  std::array<uint8_t, 4> mask{};
  size_t size = 0;  // bytes the header took on the wire
};

// Reads a header from the start of `bytes`. Returns false when more bytes are needed.
bool parseHeader(std::string_view bytes, Header& out);

// What is wrong with a client's frame, given whether a fragmented message is under way; null
// when nothing is. Any fault is a protocol error.
const char* fault(const Header& h, bool inMessage);

// Writes the header of an unmasked, final frame; returns its size.
size_t writeHeader(uint8_t* out, Opcode op, uint64_t length);

// Unmasks `size` bytes that sit `offset` bytes into a frame's payload.
void unmask(char* data, size_t size, const std::array<uint8_t, 4>& mask, size_t offset = 0);

// A close frame's payload: the code and a reason cut to fit a control frame; empty for code 0.
std::string closePayload(uint16_t code, std::string_view reason);
// The code of a close payload (0 when it has none); false when the payload is malformed or
// the code may not be sent.
bool parseClosePayload(std::string_view payload, uint16_t& code);

}  // namespace dorv::net::server::frame
