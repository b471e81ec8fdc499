#pragma once

// The simulator speaks the agent's USB/IP wire format with its bounds on what a peer may ask
// for (kMaxTransfer, kMaxIsoPackets); beyond them a stream is treated as malformed.

#include <cstdint>

#include "base/error.h"
#include "usbip/protocol.h"

namespace dorv::usbipsim {

// The whole simulator is written against the one wire definition.
using namespace dorv::usbip;

// Checks what a server accepts from a client before reading a payload: a known command, a
// direction of 0 or 1, an endpoint of at most 15, lengths and packet counts within bounds.
Error checkClientHeader(const UrbHeader& h);
// The same for headers a client reads from a server; `requested` is the submitted length.
Error checkServerHeader(const UrbHeader& h, int32_t requested);

}  // namespace dorv::usbipsim
