#pragma once

// The exporter's rule for what follows the admitted import request on a remote stream: only URB
// requests (CMD_SUBMIT, CMD_UNLINK). A second import, a device list or anything else the
// importer sends later is refused like a first request would be, before usbipd-win sees it.

#include <array>
#include <cstdint>

#include "base/bytes.h"
#include "base/error.h"
#include "base/result.h"
#include "usbip/protocol.h"

namespace dorv::usbip {

class RequestGuard {
 public:
  // The bytes that may go on to usbipd: what was held back before, then `chunk` up to a frame
  // header not yet known to be a URB request (held back for the next call). Once refused, every
  // later call gives the same refusal. The view lives until the next call.
  Result<ByteView> admit(ByteView chunk);

 private:
  // Checks the header as soon as it holds enough bytes; sets `skip_` once it is whole.
  Error checkHeader();

  std::array<uint8_t, kUrbHeaderSize> head_{};
  size_t have_ = 0;    // bytes of `head_` filled
  uint64_t skip_ = 0;  // bytes of the current frame's body (OUT data, ISO descriptors) to pass
  Bytes joined_;       // held header bytes followed by the chunk, when a header spans two calls
  Error refused_;
};

}  // namespace dorv::usbip
