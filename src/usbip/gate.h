#pragma once

#include <string>

#include "base/bytes.h"
#include "net/stream.h"

namespace dorv::usbip {

// Reads the first USB/IP request from `reader` and returns its 40 bytes, unchanged, when it is
// an import of exactly `busid`; anything else is refused (see gate_rules.h) and read errors are
// returned as they are. The caller sets the read deadline and, on success, writes the bytes on
// to usbipd-win.
Task<Result<Bytes>> Gate(net::Stream& reader, std::string busid);

}  // namespace dorv::usbip
