/*
 * Tests a mass storage device over a scratch image by handing it URBs in process, with no network
 * between. A command goes out as a command wrapper on endpoint 1, a data phase may follow in
 * either direction, and a status wrapper is read back from the IN side. The fixture's cbw and csw
 * share a tag counter, so the status of one command has to be read before the next wrapper is
 * built. The tests cover normal transfers, stalls and the recovery from them, and the sense data
 * left by a failed command.
 */
#include "sim/usbip/mass_storage_device.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "sim/usbip/bot_wire.h"

namespace dorv::usbipsim {
namespace {

// Drives the device's endpoints directly, the way the server does, and records completions.
class MassStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("usbipsim-ms-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    image_ = (dir_ / "disk.img").string();
    // 1 MiB in blocks of 512 bytes makes 2048 blocks, so the last valid LBA is 2047; the capacity
    // and range tests rely on it.
    auto img = DiskImage::open(image_, 1 << 20, 512);
    ASSERT_TRUE(img) << img.error().message();
    DeviceDescription d;
    d.idVendor = 0x0781;
    d.idProduct = 0x5567;
    dev_ = std::make_unique<MassStorageDevice>(d, ScsiTarget(std::move(*img), {}));
    ASSERT_TRUE(control({0x00, 9, 1, 0, 0}));  // SET_CONFIGURATION 1
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Returns the result only if the device completes the URB within the call; an empty optional
  // means it is still pending. The callback writes to a local of this function, so a URB that is
  // meant to wait needs its own submit with a longer-lived target.
  std::optional<UrbResult> submit(Urb urb) {
    std::optional<UrbResult> got;
    urb.seqnum = ++seq_;
    dev_->submit(std::move(urb), [&got](UrbResult r) { got = std::move(r); });
    return got;
  }
  std::optional<UrbResult> control(SetupPacket s) {
    Urb u;
    u.in = (s.requestType & 0x80) != 0;
    u.length = s.length;
    u.setup = s;
    return submit(u);
  }
  std::optional<UrbResult> out(Bytes data) {
    Urb u;
    u.endpoint = 1;
    u.out = std::move(data);
    u.length = static_cast<uint32_t>(u.out.size());
    return submit(u);
  }
  std::optional<UrbResult> in(uint32_t length) {
    Urb u;
    u.endpoint = 1;
    u.in = true;
    u.length = length;
    return submit(u);
  }
  Bytes cbw(Bytes cdb, uint32_t length, bool dataIn) {
    CommandBlock c;
    // csw compares against this value, so it matches only the wrapper built last.
    c.tag = ++tag_;
    c.dataLength = length;
    c.dataIn = dataIn;
    c.cdbLength = static_cast<uint8_t>(cdb.size());
    std::copy(cdb.begin(), cdb.end(), c.cdb.begin());
    return encodeCbw(c);
  }
  CommandStatus csw() {
    auto r = in(kCswSize);
    EXPECT_TRUE(r && r->status == kStatusOk);
    auto s = r ? decodeCsw(r->in) : std::nullopt;
    EXPECT_TRUE(s.has_value());
    if (s) {
      EXPECT_EQ(s->tag, tag_);
    }
    // 0xff is neither passed nor failed, so a missing status also fails a caller's own check.
    return s.value_or(CommandStatus{0, 0, 0xff});
  }

  std::filesystem::path dir_;
  std::string image_;
  std::unique_ptr<MassStorageDevice> dev_;
  uint32_t seq_ = 0;
  uint32_t tag_ = 0;
};

TEST_F(MassStorageTest, InquiryAndCapacity) {
  ASSERT_TRUE(out(cbw({0x12, 0, 0, 0, 36, 0}, 36, true)));
  auto data = in(36);
  ASSERT_TRUE(data);
  ASSERT_EQ(data->in.size(), 36u);
  EXPECT_EQ(data->in[1], 0x80);  // removable
  EXPECT_EQ(asText(ByteView(data->in).subspan(8, 8)), "DORV    ");
  EXPECT_EQ(csw().status, kCswPassed);

  ASSERT_TRUE(out(cbw({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8, true)));
  auto cap = in(8);
  ASSERT_TRUE(cap);
  Bytes expected{0, 0, 0x07, 0xff, 0, 0, 0x02, 0};  // last LBA 2047, 512-byte blocks
  EXPECT_EQ(cap->in, expected);
  EXPECT_EQ(csw().status, kCswPassed);
}

TEST_F(MassStorageTest, WritesReachTheImageAndReadBack) {
  Bytes data(1024);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
  // WRITE(10) at LBA 5 for 2 blocks: 2 * 512 is the 1024 bytes announced, and they land at byte
  // 2560 of the image.
  ASSERT_TRUE(out(cbw({0x2a, 0, 0, 0, 0, 5, 0, 0, 2, 0}, 1024, false)));
  // The data phase split over two transfers, as a host may do.
  auto first = out(Bytes(data.begin(), data.begin() + 512));
  auto second = out(Bytes(data.begin() + 512, data.end()));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->outAccepted + second->outAccepted, 1024u);
  auto status = csw();
  EXPECT_EQ(status.status, kCswPassed);
  EXPECT_EQ(status.residue, 0u);

  std::ifstream f(image_, std::ios::binary);
  f.seekg(5 * 512);
  Bytes onDisk(1024);
  f.read(reinterpret_cast<char*>(onDisk.data()), 1024);
  EXPECT_EQ(onDisk, data);

  ASSERT_TRUE(out(cbw({0x28, 0, 0, 0, 0, 5, 0, 0, 2, 0}, 1024, true)));
  auto back = in(1024);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->in, data);
  EXPECT_EQ(csw().status, kCswPassed);
}

TEST_F(MassStorageTest, ReadPastTheEndHaltsInAndReportsSense) {
  ASSERT_TRUE(out(cbw({0x28, 0, 0, 0, 0x07, 0xff, 0, 0, 2, 0}, 1024, true)));  // LBA 2047 + 2
  auto data = in(1024);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->status, kStatusStall);
  // The status stays behind the halt until the host clears it.
  EXPECT_EQ(in(kCswSize)->status, kStatusStall);
  // CLEAR_FEATURE(ENDPOINT_HALT) for 0x81, the IN side of endpoint 1; the status can be read only
  // after it.
  ASSERT_TRUE(control({0x02, 1, 0, 0x81, 0}));
  auto status = csw();
  EXPECT_EQ(status.status, kCswFailed);
  // No data moved, so the residue is the whole 1024 bytes asked for.
  EXPECT_EQ(status.residue, 1024u);

  ASSERT_TRUE(out(cbw({0x03, 0, 0, 0, 18, 0}, 18, true)));
  auto sense = in(18);
  ASSERT_TRUE(sense && sense->in.size() == 18);
  EXPECT_EQ(sense->in[2], 0x05);   // ILLEGAL REQUEST
  EXPECT_EQ(sense->in[12], 0x21);  // LBA out of range
  EXPECT_EQ(csw().status, kCswPassed);
}

TEST_F(MassStorageTest, BadWrapperHaltsBothPipesUntilResetRecovery) {
  Bytes junk = cbw({0x00}, 0, false);
  junk[0] = 'X';
  EXPECT_EQ(out(junk)->status, kStatusStall);
  // This wrapper is well formed, yet it stalls because the OUT pipe is still halted.
  EXPECT_EQ(out(cbw({0x00, 0, 0, 0, 0, 0}, 0, false))->status, kStatusStall);
  // Recovery takes three steps: the class reset first, then clearing the halt on IN and on OUT.
  ASSERT_TRUE(control({0x21, kBotReset, 0, 0, 0}));
  ASSERT_TRUE(control({0x02, 1, 0, 0x81, 0}));
  ASSERT_TRUE(control({0x02, 1, 0, 0x01, 0}));
  ASSERT_EQ(out(cbw({0x00, 0, 0, 0, 0, 0}, 0, false))->status, kStatusOk);
  EXPECT_EQ(csw().status, kCswPassed);
}

TEST_F(MassStorageTest, StatusRequestedBeforeTheCommandWaitsForIt) {
  // A host may queue its IN transfer first; it completes once the command has run.
  std::optional<UrbResult> early;
  Urb u;
  u.endpoint = 1;
  u.in = true;
  u.length = kCswSize;
  u.seqnum = 999;
  // Bypasses the helper because the callback runs later, during the out call below; early outlives
  // both.
  dev_->submit(u, [&](UrbResult r) { early = std::move(r); });
  EXPECT_FALSE(early);
  ASSERT_TRUE(out(cbw({0x00, 0, 0, 0, 0, 0}, 0, false)));
  ASSERT_TRUE(early);
  auto s = decodeCsw(early->in);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->status, kCswPassed);
}

TEST_F(MassStorageTest, UnknownCommandFailsWithInvalidOpcode) {
  // No data phase is announced, so the failed status can be read at once, with no halt to clear.
  ASSERT_TRUE(out(cbw({0xee, 0, 0, 0, 0, 0}, 0, false)));
  EXPECT_EQ(csw().status, kCswFailed);
  ASSERT_TRUE(out(cbw({0x03, 0, 0, 0, 18, 0}, 18, true)));
  auto sense = in(18);
  ASSERT_TRUE(sense);
  EXPECT_EQ(sense->in[12], 0x20);
  csw();
}

}  // namespace
}  // namespace dorv::usbipsim
