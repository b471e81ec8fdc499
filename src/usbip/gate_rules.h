#pragma once

// The exporter's admission rules for the first USB/IP request of a remote stream, without I/O:
// only an import of exactly the session's bus id may reach usbipd-win.

#include <cstdint>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace dorv::usbip {

// Wrapped by every refusal.
extern const Error kDenied;  // "usbip: request denied"

// Checks the 8-byte operation header: empty for an import request (whose bus id follows),
// otherwise the refusal.
Error checkOperation(ByteView header);

// The refusal of an operation request other than an import: "DEVLIST" or its code.
Error refuseOperation(uint16_t op);

// Checks the 32-byte bus id field of an import request against the session's bus id.
Error checkBusId(ByteView field, std::string_view busid);

}  // namespace dorv::usbip
