#pragma once

// The simulator speaks the agent's USB/IP wire format and adds its own bounds on what a peer
// may ask for; beyond them a stream is treated as malformed.

#include <cstdint>

#include "base/error.h"
#include "usbip/protocol.h"

namespace dorv::usbipsim {

// The whole simulator is written against the one wire definition.
using namespace dorv::usbip;

inline constexpr uint32_t kMaxTransfer = 0x2000000;  // 32 MiB
inline constexpr int32_t kMaxIsoPackets = 1024;

// Checks what a server accepts from a client before reading a payload: a known command, a
// direction of 0 or 1, an endpoint of at most 15, lengths and packet counts within bounds.
Error checkClientHeader(const UrbHeader& h);
// The same for headers a client reads from a server; `requested` is the submitted length.
Error checkServerHeader(const UrbHeader& h, int32_t requested);

}  // namespace dorv::usbipsim
