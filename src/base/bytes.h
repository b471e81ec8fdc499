#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace dorv {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline ByteView asBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string_view asText(ByteView b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Lower-case hexadecimal.
std::string hexEncode(ByteView data);
// Accepts either letter case; an odd length or a non-hex character is an error.
Result<Bytes> hexDecode(std::string_view text);

// Standard Base64 with padding (RFC 4648 section 4).
std::string base64Encode(ByteView data);
Result<Bytes> base64Decode(std::string_view text);

// Base32 (RFC 4648 section 6), upper-case alphabet, no padding: human-typed codes.
std::string base32Encode(ByteView data);

}  // namespace dorv
