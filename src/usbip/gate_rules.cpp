/*
 * Judges the two parts of an import request; an empty Error admits, and each refusal wraps kDenied
 * so that callers can recognise it.
 */
#include "usbip/gate_rules.h"

#include <cassert>

#include "base/strings.h"
#include "usbip/protocol.h"

namespace dorv::usbip {

const Error kDenied = Error::make("usbip: request denied");

Error checkOperation(ByteView header) {
  assert(header.size() >= kOpHeaderSize);
  const uint16_t op = be16(header.data() + 2);
  if (op == kOpReqImport) return Error();
  return refuseOperation(op);
}

Error refuseOperation(uint16_t op) {
  if (op == kOpReqDevlist) return Error::withCause(kDenied.message() + ": DEVLIST", kDenied);
  return Error::withCause(fmt::format("{}: op 0x{:04x}", kDenied.message(), op), kDenied);
}

Error checkBusId(ByteView field, std::string_view busid) {
  std::string_view requested = asText(field);
  while (!requested.empty() && requested.back() == '\0') requested.remove_suffix(1);
  // Only trailing zeros were stripped, so a zero inside the field still counts: "1-2", a zero and
  // "x" do not match "1-2".
  if (requested == busid) return Error();
  return Error::withCause(
      fmt::format("{}: busid {} not granted", kDenied.message(), quote(requested)), kDenied);
}

}  // namespace dorv::usbip
