/*
 * Validates USB/IP headers in both directions, so that a reader can reject a malformed one before
 * it acts on the lengths inside. Both entry points check the command first, then share
 * checkLengths() for submits; an empty Error means the header is acceptable.
 */
#include "sim/usbip/urb_checks.h"

namespace dorv::usbipsim {

namespace {

Error checkLengths(const UrbHeader& h) {
  if (h.length < 0 || static_cast<uint32_t>(h.length) > kMaxTransfer) {
    return errorf("usbip: transfer length {} out of range", h.length);
  }
  if (h.numberOfPackets > kMaxIsoPackets) {
    return errorf("usbip: {} ISO packets exceed {}", h.numberOfPackets, kMaxIsoPackets);
  }
  return {};
}

}  // namespace

Error checkClientHeader(const UrbHeader& h) {
  if (h.command != kCmdSubmit && h.command != kCmdUnlink) {
    return errorf("usbip: unexpected command {} from the client", h.command);
  }
  if (h.direction > kDirIn) return errorf("usbip: direction {} is neither IN nor OUT", h.direction);
  if (h.endpoint > 15) return errorf("usbip: endpoint {} out of range", h.endpoint);
  // An unlink names another request and has no transfer length to bound.
  if (h.command == kCmdUnlink) return {};
  return checkLengths(h);
}

Error checkServerHeader(const UrbHeader& h, int32_t requested) {
  if (h.command != kRetSubmit && h.command != kRetUnlink) {
    return errorf("usbip: unexpected command {} from the server", h.command);
  }
  if (h.command == kRetUnlink) return {};
  if (auto err = checkLengths(h)) return err;
  // A short reply is normal, a longer one is not: for a request of 512, 100 passes and 600 is
  // refused.
  if (h.length > requested) {
    return errorf("usbip: reply of {} bytes to a request of {}", h.length, requested);
  }
  return {};
}

}  // namespace dorv::usbipsim
