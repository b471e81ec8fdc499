/*
 * Puts hand-built USB/IP headers through the two header checks, with no connection or device
 * involved. checkClientHeader gets a table of submits and unlinks, and checkServerHeader gets a
 * reply together with the length that was asked for. Both results convert to true when a header is
 * refused, so an accepted header reads as false.
 */
#include "sim/usbip/urb_checks.h"

#include <gtest/gtest.h>

namespace dorv::usbipsim {
namespace {

TEST(UrbChecks, ClientHeaders) {
  struct Case {
    const char* name;
    UrbHeader h;
    bool ok;
  };
  auto submit = [](uint32_t dir, uint32_t ep, int32_t len, int32_t packets) {
    UrbHeader h;
    h.command = kCmdSubmit;
    h.direction = dir;
    h.endpoint = ep;
    h.length = len;
    h.numberOfPackets = packets;
    return h;
  };
  // Every other field is zero, so the reply command is what sets this case apart from an ordinary
  // submit.
  UrbHeader unknown = submit(0, 0, 0, 0);
  unknown.command = kRetSubmit;
  UrbHeader unlink;
  unlink.command = kCmdUnlink;
  unlink.flagsOrStatus = 77;
  const Case cases[] = {
      {"plain submit", submit(1, 2, 512, 0), true},
      {"largest transfer", submit(0, 1, static_cast<int32_t>(kMaxTransfer), 0), true},
      {"unlink", unlink, true},
      {"reply command from a client", unknown, false},
      {"direction 2", submit(2, 1, 8, 0), false},
      {"endpoint 16", submit(1, 16, 8, 0), false},
      {"transfer over 32 MiB", submit(0, 1, static_cast<int32_t>(kMaxTransfer) + 1, 0), false},
      {"negative length", submit(1, 1, -5, 0), false},
      {"too many ISO packets", submit(1, 1, 8, kMaxIsoPackets + 1), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(!checkClientHeader(c.h), c.ok) << c.name;
  }
}

TEST(UrbChecks, ServerReplyLongerThanTheRequestIsRefused) {
  UrbHeader h;
  h.command = kRetSubmit;
  h.length = 513;
  EXPECT_TRUE(checkServerHeader(h, 512));
  // A reply that fills the request exactly is still accepted: 513 of 512 is refused, 512 of 512 is
  // not.
  h.length = 512;
  EXPECT_FALSE(checkServerHeader(h, 512));
}

}  // namespace
}  // namespace dorv::usbipsim
