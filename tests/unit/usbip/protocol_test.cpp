/*
 * Encodes USB/IP records with the protocol functions, checks chosen bytes at fixed offsets, then
 * decodes them again. The byte checks matter because a round trip alone would also pass if both
 * directions shared the same wrong order or offset.
 */
#include "usbip/protocol.h"

#include <gtest/gtest.h>

namespace dorv::usbip {
namespace {

TEST(UsbipProtocol, DeviceRecordIsBigEndianAtTheProtocolOffsets) {
  DeviceRecord d;
  d.path = "/sys/x";
  d.busid = "1-3";
  d.busnum = 1;
  d.devnum = 3;
  d.idVendor = 0x0781;
  d.idProduct = 0x5567;
  d.bcdDevice = 0x0100;
  d.numInterfaces = 1;
  Bytes b;
  appendDeviceRecord(b, d);
  ASSERT_EQ(b.size(), kDeviceRecordSize);
  // The explicit length 4 keeps the zero after "1-3" in the comparison. The bus id starts at 256,
  // right after the path field.
  EXPECT_EQ(asText(ByteView(b).subspan(256, 4)), std::string_view("1-3\0", 4));
  EXPECT_EQ(b[291], 1);  // busnum, low byte last
  EXPECT_EQ(b[295], 3);
  // The speed was not set above, so this is the record's default.
  EXPECT_EQ(b[299], kSpeedHigh);
  EXPECT_EQ(b[300], 0x07);
  EXPECT_EQ(b[301], 0x81);
  EXPECT_EQ(b[311], 1);
  auto back = decodeDeviceRecord(b);
  EXPECT_EQ(back.busid, "1-3");
  EXPECT_EQ(back.idProduct, 0x5567);
  EXPECT_EQ(back.path, "/sys/x");
}

TEST(UsbipProtocol, ImportRequestCarriesAZeroPaddedBusId) {
  Bytes req = encodeImportRequest("1-4");
  ASSERT_EQ(req.size(), kOpHeaderSize + kBusIdSize);
  // Version 0x0111, operation 0x8003 and status 0, high byte first.
  EXPECT_EQ(Bytes(req.begin(), req.begin() + 8), (Bytes{0x01, 0x11, 0x80, 0x03, 0, 0, 0, 0}));
  EXPECT_EQ(decodeBusId(ByteView(req).subspan(8)), "1-4");
  // A field with no zero byte is taken whole.
  std::string full(32, '7');
  EXPECT_EQ(decodeBusId(encodeBusId(full)), full);
}

// The setup packet begins at offset 40 and keeps USB's little-endian order inside a big-endian
// header, so 0x0100 is stored as 00 01. A packet count of -1 means no ISO packets and must give 0
// descriptor bytes, not a negative size.
TEST(UsbipProtocol, UrbHeaderRoundTripsWithSetupLittleEndian) {
  UrbHeader h;
  h.command = kCmdSubmit;
  h.seqnum = 0x01020304;
  h.direction = kDirIn;
  h.endpoint = 0;
  h.length = 18;
  h.numberOfPackets = -1;
  h.setup = SetupPacket{0x80, 6, 0x0100, 0, 18}.encode();
  auto raw = encodeUrbHeader(h);
  EXPECT_EQ(raw[4], 0x01);
  EXPECT_EQ(raw[7], 0x04);
  EXPECT_EQ(raw[42], 0x00);  // wValue low byte
  EXPECT_EQ(raw[43], 0x01);
  auto back = decodeUrbHeader(raw);
  EXPECT_EQ(back.seqnum, h.seqnum);
  EXPECT_EQ(back.numberOfPackets, -1);
  EXPECT_EQ(back.isoBytes(), 0u);
  auto setup = SetupPacket::decode(back.setup);
  EXPECT_EQ(setup.value, 0x0100);
  EXPECT_EQ(setup.length, 18);
}

}  // namespace
}  // namespace dorv::usbip
