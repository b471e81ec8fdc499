/*
 * Converts bytes to hex, base64 and base32 text, and back from the first two. The encoders cannot
 * reject input; the decoders check length and characters and return an error instead of a partial
 * result. Empty input gives empty output in each direction.
 */
#include "base/bytes.h"

namespace dorv {

std::string hexEncode(ByteView data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  // The high half comes first: 0xAF becomes "af".
  for (uint8_t b : data) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

namespace {
// Accepts both letter cases, though hexEncode writes lower case. -1 marks a character that is no
// digit.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

Result<Bytes> hexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return Error::make("encoding/hex: odd length hex string");
  Bytes out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = hexValue(text[2 * i]);
    int lo = hexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return Error::make("encoding/hex: invalid byte in hex string");
    // "4a" gives 4 << 4 | 10 = 74.
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::string base64Encode(ByteView data) {
  std::string out;
  // Rounds up to whole groups of four: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // Three bytes form 24 bits, cut into four 6-bit indexes: "Man" gives 19, 22, 5, 46, which is
    // "TWFu".
    uint32_t v = uint32_t(data[i]) << 16 | uint32_t(data[i + 1]) << 8 | data[i + 2];
    out += kBase64[v >> 18];
    out += kBase64[(v >> 12) & 63];
    out += kBase64[(v >> 6) & 63];
    out += kBase64[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest > 0) {
    // One or two bytes remain, and the missing ones count as zero bits. A lone "M" gives indexes
    // 19 and 16, then two pads: "TQ==".
    uint32_t v = uint32_t(data[i]) << 16 | (rest == 2 ? uint32_t(data[i + 1]) << 8 : 0);
    out += kBase64[v >> 18];
    out += kBase64[(v >> 12) & 63];
    out += rest == 2 ? kBase64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Padding is required, as the length must be a multiple of four, and it is accepted only at the
// end of the last group. Elsewhere "=" has no value and is reported with its position.
Result<Bytes> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return Error::make("illegal base64 data: length");
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int pad = 0;
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      // Pad places add six zero bits, so v holds 24 bits whatever the padding and the byte
      // positions below stay fixed. "TQ==" has pad 2 and yields the single byte 77.
      int d = k >= 4 - pad ? 0 : base64Value(text[i + k]);
      if (d < 0) return errorf("illegal base64 data at input byte {}", i + k);
      v = v << 6 | static_cast<uint32_t>(d);
    }
    out.push_back(static_cast<uint8_t>(v >> 16));
    if (pad < 2) out.push_back(static_cast<uint8_t>(v >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(v));
  }
  return out;
}

// Writes no padding. At most 4 bits are left over before a byte is added, so at most 12 low bits
// of the buffer matter and older ones may shift out at the top.
std::string base32Encode(ByteView data) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (uint8_t b : data) {
    buffer = buffer << 8 | b;
    bits += 8;
    while (bits >= 5) {
      out += kAlphabet[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  // The last bits are filled with zeros on the right: 0xFF gives 31, then 111 becomes 11100 = 28,
  // so the text is "74".
  if (bits > 0) out += kAlphabet[(buffer << (5 - bits)) & 31];
  return out;
}

}  // namespace dorv
