// Real USB/IP headers, byte for byte, against the one wire definition: each is decoded into the
// record the constants describe and built back into the same bytes, and the parsers' in-place
// offsets read the same fields. The simulator shares the definition, so it cannot catch a wrong
// constant or offset; this table does.

#include <gtest/gtest.h>

#include <string>

#include "base/bytes.h"
#include "usbip/protocol.h"

namespace dorv::usbip {
namespace {

// Bad hex is reported with its text and gives empty bytes, so the size check in the calling test
// stops before anything is read from them.
Bytes bytesOf(const std::string& hex) {
  auto bytes = hexDecode(hex);
  EXPECT_TRUE(bytes) << hex;
  return bytes ? *bytes : Bytes{};
}

// Each row is checked in three ways: decoded, encoded, and read in place. An error made equally in
// the encoder and the decoder still fails, because the hex is written out by hand.
TEST(UsbipWireKnownAnswers, OperationHeaders) {
  struct Case {
    const char* name;
    std::string hex;
    OpHeader header;
  } cases[] = {
      {"OP_REQ_DEVLIST", "0111800500000000", {kVersion, kOpReqDevlist, 0}},
      {"OP_REP_DEVLIST", "0111000500000000", {kVersion, kOpRepDevlist, 0}},
      {"OP_REQ_IMPORT", "0111800300000000", {kVersion, kOpReqImport, 0}},
      {"OP_REP_IMPORT ok", "0111000300000000", {kVersion, kOpRepImport, kImportOk}},
      {"OP_REP_IMPORT unavailable", "0111000300000001", {kVersion, kOpRepImport, kImportUnavailable}},
      {"OP_REP_IMPORT busy", "0111000300000002", {kVersion, kOpRepImport, kImportBusy}},
  };
  for (const auto& c : cases) {
    Bytes wire = bytesOf(c.hex);
    // This must stop the test on a mismatch: the reads below go through a raw pointer and know
    // nothing of the buffer's length.
    ASSERT_EQ(wire.size(), kOpHeaderSize) << c.name;
    EXPECT_EQ(decodeOpHeader(wire), c.header) << c.name;
    auto built = encodeOpHeader(c.header);
    // The encoder's result is copied into Bytes so that the two sides have the same type.
    EXPECT_EQ(Bytes(built.begin(), built.end()), wire) << c.name;
    // The fields lie at offsets 0, 2 and 4: two 16-bit values, then a 32-bit status.
    EXPECT_EQ(be16(wire.data()), c.header.version) << c.name;
    EXPECT_EQ(be16(wire.data() + 2), c.header.code) << c.name;
    EXPECT_EQ(be32(wire.data() + 4), c.header.status) << c.name;
  }
}

TEST(UsbipWireKnownAnswers, ImportRequestWithItsBusId) {
  // The 8 header bytes are followed by 31 2d 34, which is "1-4" in ASCII, and 29 zeros that fill
  // the 32-byte field.
  Bytes wire = bytesOf("0111800300000000" "312d3400000000000000000000000000" "00000000000000000000000000000000");
  ASSERT_EQ(wire.size(), kImportRequestSize);
  EXPECT_EQ(encodeImportRequest("1-4"), wire);
  EXPECT_EQ(decodeBusId(ByteView(wire).subspan(kOpHeaderSize)), "1-4");
}

TEST(UsbipWireKnownAnswers, UrbHeaders) {
  // Builds the expected record with its arguments in wire order. The start frame and the interval
  // have no parameter: they keep their defaults, and those words are zero in every row.
  auto urb = [](uint32_t command, uint32_t seqnum, uint32_t devid, uint32_t direction, uint32_t endpoint,
                int32_t flagsOrStatus, int32_t length, int32_t packets, std::array<uint8_t, 8> setup = {}) {
    UrbHeader h;
    h.command = command;
    h.seqnum = seqnum;
    h.devid = devid;
    h.direction = direction;
    h.endpoint = endpoint;
    // One field serves several meanings: flags in a submit, the status in a reply, and in an
    // unlink the seqnum of the request to cancel, 5 in the row below.
    h.flagsOrStatus = flagsOrStatus;
    h.length = length;
    h.numberOfPackets = packets;
    h.setup = setup;
    return h;
  };
  // Encodes to 80 06 00 01 00 00 12 00, the last eight bytes of the first row.
  const auto getDeviceDescriptor = SetupPacket{0x80, 6, 0x0100, 0, 18}.encode();
  // Each hex string holds ten big-endian 32-bit words and eight setup bytes, 48 in all. Negative
  // values are in two's complement: ffffffe0 is -32 and ffffff98 is -104.
  struct Case {
    const char* name;
    std::string hex;
    UrbHeader header;
  } cases[] = {
      {"CMD_SUBMIT control IN: GET_DESCRIPTOR device, no ISO packets (-1)",
       "00000001" "00000001" "00010002" "00000001" "00000000" "00000000" "00000012" "00000000" "ffffffff"
       "00000000" "8006000100001200",
       urb(kCmdSubmit, 1, 0x00010002, kDirIn, 0, 0, 18, -1, getDeviceDescriptor)},
      {"RET_SUBMIT of it: 18 bytes",
       "00000003" "00000001" "00000000" "00000000" "00000000" "00000000" "00000012" "00000000" "00000000"
       "00000000" "0000000000000000",
       urb(kRetSubmit, 1, 0, kDirOut, 0, kStatusOk, 18, 0)},
      {"CMD_SUBMIT bulk OUT: a 31-byte command block wrapper on endpoint 2",
       "00000001" "00000005" "00010002" "00000000" "00000002" "00000000" "0000001f" "00000000" "00000000"
       "00000000" "0000000000000000",
       urb(kCmdSubmit, 5, 0x00010002, kDirOut, 2, 0, static_cast<int32_t>(kCbwSize), 0)},
      {"RET_SUBMIT stalled (-EPIPE)",
       "00000003" "00000007" "00000000" "00000000" "00000000" "ffffffe0" "00000000" "00000000" "00000000"
       "00000000" "0000000000000000",
       urb(kRetSubmit, 7, 0, kDirOut, 0, kStatusStall, 0, 0)},
      {"CMD_UNLINK of seqnum 5",
       "00000002" "00000006" "00010002" "00000000" "00000000" "00000005" "00000000" "00000000" "00000000"
       "00000000" "0000000000000000",
       urb(kCmdUnlink, 6, 0x00010002, kDirOut, 0, 5, 0, 0)},
      {"RET_UNLINK: unlinked (-ECONNRESET)",
       "00000004" "00000006" "00000000" "00000000" "00000000" "ffffff98" "00000000" "00000000" "00000000"
       "00000000" "0000000000000000",
       urb(kRetUnlink, 6, 0, kDirOut, 0, kStatusUnlinked, 0, 0)},
  };
  for (const auto& c : cases) {
    Bytes wire = bytesOf(c.hex);
    // As with the operation headers, the length must be right before the pointer reads below.
    ASSERT_EQ(wire.size(), kUrbHeaderSize) << c.name;
    EXPECT_EQ(decodeUrbHeader(wire), c.header) << c.name;
    auto built = encodeUrbHeader(c.header);
    EXPECT_EQ(Bytes(built.begin(), built.end()), wire) << c.name;
    const uint8_t* p = wire.data();
    // These offset constants are used without decoding the whole header, so they are compared with
    // the same record separately: a wrong one would not show in the round trip.
    EXPECT_EQ(be32(p + kUrbCommand), c.header.command) << c.name;
    EXPECT_EQ(be32(p + kUrbSeq), c.header.seqnum) << c.name;
    EXPECT_EQ(be32(p + kUrbDirection), c.header.direction) << c.name;
    EXPECT_EQ(be32(p + kUrbEndpoint), c.header.endpoint) << c.name;
    // be32 gives an unsigned value; the cast restores the sign, so ffffffe0 compares equal to -32.
    EXPECT_EQ(static_cast<int32_t>(be32(p + kUrbStatus)), c.header.flagsOrStatus) << c.name;
    EXPECT_EQ(static_cast<int32_t>(be32(p + kUrbLength)), c.header.length) << c.name;
    EXPECT_EQ(static_cast<int32_t>(be32(p + kUrbIsoPackets)), c.header.numberOfPackets) << c.name;
  }
  // Uses the first row, which must stay the control request. Its bytes 00 01 are read low byte
  // first as 0x0100, and 12 00 as 18.
  auto setup = SetupPacket::decode(decodeUrbHeader(bytesOf(cases[0].hex)).setup);
  EXPECT_EQ(setup.requestType, 0x80);
  EXPECT_EQ(setup.request, 6);
  EXPECT_EQ(setup.value, 0x0100);
  EXPECT_EQ(setup.length, 18);
}

}  // namespace
}  // namespace dorv::usbip
