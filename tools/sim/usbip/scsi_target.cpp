/*
 * Interprets SCSI commands for a disk image and returns a plan of the data phase instead of moving
 * the data. The caller runs execute() first and, when the plan has media set, passes its offset to
 * readMedia() or writeMedia(), in pieces if it likes. Failures leave their reason in senseKey_ and
 * asc_, which stay until REQUEST SENSE reads them or another command starts.
 */
#include "sim/usbip/scsi_target.h"

#include <algorithm>

#include "usbip/protocol.h"

namespace dorv::usbipsim {

namespace {

constexpr uint8_t kSenseMediumError = 0x03;
constexpr uint8_t kSenseIllegalRequest = 0x05;
constexpr uint8_t kAscUnrecoveredReadError = 0x11;
constexpr uint8_t kAscInvalidOpcode = 0x20;
constexpr uint8_t kAscLbaOutOfRange = 0x21;
constexpr uint8_t kAscInvalidFieldInCdb = 0x24;

// Text longer than the field is cut and shorter text is filled with spaces, without a terminator:
// "DORV" in 8 bytes gets four spaces.
void putPadded(Bytes& out, size_t at, size_t width, const std::string& text) {
  for (size_t i = 0; i < width; ++i) out[at + i] = i < text.size() ? static_cast<uint8_t>(text[i]) : ' ';
}

// The allocation length is the most the host will accept, so longer data is cut to it. A 36-byte
// inquiry answer with an allocation of 5 sends 5 bytes, which is not an error.
ScsiPlan inPlan(Bytes data, uint32_t allocation) {
  if (data.size() > allocation) data.resize(allocation);
  ScsiPlan p;
  p.data = ScsiPlan::Data::In;
  p.length = static_cast<uint32_t>(data.size());
  p.inData = std::move(data);
  return p;
}

}  // namespace

ScsiTarget::ScsiTarget(DiskImage image, ScsiIdentity identity)
    : image_(std::move(image)), identity_(std::move(identity)) {}

// The plan only says that the command failed; the host has to fetch the reason with REQUEST SENSE.
ScsiPlan ScsiTarget::fail(uint8_t senseKey, uint8_t asc) {
  senseKey_ = senseKey;
  asc_ = asc;
  ScsiPlan p;
  p.failed = true;
  return p;
}

Bytes ScsiTarget::inquiry() const {
  Bytes d(36, 0);
  d[0] = 0x00;  // direct-access block device
  d[1] = 0x80;  // removable medium
  d[2] = 0x04;  // SPC-2
  d[3] = 0x02;  // response data format
  // 36 bytes in total less the first five.
  d[4] = 31;    // bytes after this one
  putPadded(d, 8, 8, identity_.vendor);
  putPadded(d, 16, 16, identity_.product);
  putPadded(d, 32, 4, identity_.revision);
  return d;
}

Bytes ScsiTarget::senseData() {
  Bytes d(18, 0);
  d[0] = 0x70;  // current error, fixed format
  d[2] = senseKey_;
  d[7] = 10;    // additional length
  d[12] = asc_;
  // Reading the sense clears it, so a second REQUEST SENSE reports no error.
  senseKey_ = 0;
  asc_ = 0;
  return d;
}

ScsiPlan ScsiTarget::execute(ByteView cdb) {
  if (cdb.empty()) return fail(kSenseIllegalRequest, kAscInvalidOpcode);
  // Each command reports its own outcome; a stale sense would confuse the next REQUEST SENSE.
  if (cdb[0] != scsi::kRequestSense) {
    senseKey_ = 0;
    asc_ = 0;
  }
  // Guards the cdb reads below. A command that is too short breaks out of the switch to the
  // invalid-field failure at the end.
  auto need = [&](size_t n) { return cdb.size() >= n; };
  switch (cdb[0]) {
    case scsi::kTestUnitReady:
    case scsi::kPreventAllowRemoval:
      return {};
    case scsi::kRequestSense:
      if (!need(6)) break;
      return inPlan(senseData(), cdb[4]);
    case scsi::kInquiry:
      if (!need(6)) break;
      if (cdb[1] & 0x01) return fail(kSenseIllegalRequest, kAscInvalidFieldInCdb);  // no VPD pages
      return inPlan(inquiry(), static_cast<uint32_t>((cdb[3] << 8) | cdb[4]));
    case scsi::kModeSense6:
      if (!need(6)) break;
      // Header only: no block descriptors, no pages, not write-protected.
      return inPlan({3, 0, 0, 0}, cdb[4]);
    case scsi::kReadCapacity10: {
      Bytes d(8, 0);
      // The answer holds the address of the last block, not the number of blocks: 2048 blocks give
      // 2047. An address that does not fit in 32 bits is reported as 0xffffffff.
      uint64_t last = image_.blocks() - 1;
      usbip::putBe32(&d[0], last > 0xffffffffu ? 0xffffffffu : static_cast<uint32_t>(last));
      usbip::putBe32(&d[4], image_.blockSize());
      return inPlan(std::move(d), 8);
    }
    case scsi::kRead10:
    case scsi::kWrite10: {
      if (!need(10)) break;
      // Kept in 64 bits so that the byte offset below does not wrap past 4 GiB.
      uint64_t lba = usbip::be32(&cdb[2]);
      uint32_t count = static_cast<uint32_t>((cdb[7] << 8) | cdb[8]);
      if (!image_.contains(lba, count)) return fail(kSenseIllegalRequest, kAscLbaOutOfRange);
      ScsiPlan p;
      p.data = cdb[0] == scsi::kRead10 ? ScsiPlan::Data::In : ScsiPlan::Data::Out;
      // With 512-byte blocks, lba 8 and count 4 give offset 4096 and length 2048. A count of 0
      // gives length 0, which the transport treats as having no data phase.
      p.length = count * image_.blockSize();
      p.media = true;
      p.offset = lba * image_.blockSize();
      return p;
    }
    case scsi::kSynchronizeCache10:
      if (image_.sync()) return fail(kSenseMediumError, kAscUnrecoveredReadError);
      return {};
    default:
      return fail(kSenseIllegalRequest, kAscInvalidOpcode);
  }
  return fail(kSenseIllegalRequest, kAscInvalidFieldInCdb);
}

// The offset is in bytes from the start of the image. The plan was returned before this point, so
// the caller must turn an error into a failed status itself.
Error ScsiTarget::readMedia(uint64_t offset, std::span<uint8_t> out) {
  Error err = image_.read(offset, out);
  if (err) {
    senseKey_ = kSenseMediumError;
    asc_ = kAscUnrecoveredReadError;
  }
  return err;
}

Error ScsiTarget::writeMedia(uint64_t offset, ByteView data) {
  Error err = image_.write(offset, data);
  if (err) {
    senseKey_ = kSenseMediumError;
    asc_ = kAscUnrecoveredReadError;
  }
  return err;
}

}  // namespace dorv::usbipsim
