#pragma once

// Bulk-Only Transport wrappers of USB mass storage: the 31-byte command block wrapper ("USBC")
// and the 13-byte command status wrapper ("USBS"), little-endian fields.

#include <array>
#include <cstdint>
#include <optional>

#include "base/bytes.h"
#include "usbip/protocol.h"

namespace dorv::usbipsim {

using usbip::kCbwSize;
using usbip::kCswSize;

inline constexpr uint8_t kCswPassed = 0;
inline constexpr uint8_t kCswFailed = 1;
inline constexpr uint8_t kCswPhaseError = 2;

struct CommandBlock {
  uint32_t tag = 0;
  uint32_t dataLength = 0;
  bool dataIn = false;
  uint8_t lun = 0;
  std::array<uint8_t, 16> cdb{};
  uint8_t cdbLength = 0;

  ByteView command() const { return {cdb.data(), cdbLength}; }
};

struct CommandStatus {
  uint32_t tag = 0;
  uint32_t residue = 0;
  uint8_t status = kCswPassed;
};

Bytes encodeCbw(const CommandBlock& c);
// nullopt unless `b` is a valid wrapper: 31 bytes, the signature, a CDB length of 1 to 16.
std::optional<CommandBlock> decodeCbw(ByteView b);
Bytes encodeCsw(const CommandStatus& s);
std::optional<CommandStatus> decodeCsw(ByteView b);

// Class requests on endpoint 0.
inline constexpr uint8_t kBotReset = 0xff;
inline constexpr uint8_t kBotGetMaxLun = 0xfe;

}  // namespace dorv::usbipsim
