/*
 * Turns block reads, writes and queries into SCSI commands and runs each through transact, which
 * sends the command wrapper, moves the data, then reads the status. Bulk pipes carry these steps,
 * while recovery requests go over the control pipe. The tag counter and both pipes are shared, so
 * a caller awaits one call before starting the next. readCapacity stores the block size that read
 * and write calculate with, so it must come first on a disk whose blocks are not 512 bytes.
 */
#include "sim/usbip/bot_initiator.h"

#include <algorithm>

#include "base/strings.h"
#include "sim/usbip/scsi_target.h"
#include "sim/usbip/usb_descriptors.h"
#include "usbip/protocol.h"

namespace dorv::usbipsim {

namespace {

// The address goes big-endian into bytes 2 to 5 and the count into bytes 7 and 8, so 0x0102 blocks
// become 01 02. The count has only 16 bits, which is why read and write cap a command at 0xffff
// blocks.
Bytes blockCdb(uint8_t op, uint64_t lba, uint32_t blocks) {
  Bytes cdb(10, 0);
  cdb[0] = op;
  usbip::putBe32(&cdb[2], static_cast<uint32_t>(lba));
  cdb[7] = static_cast<uint8_t>(blocks >> 8);
  cdb[8] = static_cast<uint8_t>(blocks);
  return cdb;
}

std::string trimmed(ByteView b) { return std::string(trimSpace(asText(b))); }

}  // namespace

BotInitiator::BotInitiator(UsbipClient& client, uint8_t inEndpoint, uint8_t outEndpoint,
                           std::chrono::milliseconds limit, uint32_t maxTransfer)
    : client_(client), in_(inEndpoint), out_(outEndpoint), limit_(limit), maxTransfer_(maxTransfer) {}

// For OUT the bytes are copied into the request; for IN `out` is ignored. A reply can arrive and
// still carry a failed transfer status, so callers check both.
Task<Result<UrbReply>> BotInitiator::bulk(bool in, uint32_t length, ByteView out) {
  UrbRequest r;
  r.endpoint = in ? in_ : out_;
  r.in = in;
  r.length = length;
  if (!in) r.out.assign(out.begin(), out.end());
  co_return co_await client_.submit(std::move(r), limit_);
}

// The address includes the direction bit, so the IN pipe is passed as in_ | kEpDirIn, whereas bulk
// takes the direction separately.
Task<Error> BotInitiator::clearHalt(uint8_t address) {
  co_return co_await client_.controlOut({0x02, kClearFeature, 0, address, 0}, {}, limit_);
}

// The reset must precede the two halt clearings, and the first step that fails ends the sequence.
Task<Error> BotInitiator::resetRecovery() {
  if (auto err = co_await client_.controlOut({0x21, kBotReset, 0, 0, 0}, {}, limit_)) co_return err;
  if (auto err = co_await clearHalt(static_cast<uint8_t>(in_ | kEpDirIn))) co_return err;
  co_return co_await clearHalt(out_);
}

// `cdb` may hold at most 16 bytes, the room in the wrapper. Each call takes a new tag, which the
// status must echo.
Task<Result<BotInitiator::Outcome>> BotInitiator::transact(ByteView cdb, bool in, uint32_t length, ByteView out) {
  CommandBlock cbw;
  cbw.tag = tag_++;
  cbw.dataLength = length;
  cbw.dataIn = in;
  cbw.cdbLength = static_cast<uint8_t>(cdb.size());
  std::copy(cdb.begin(), cdb.end(), cbw.cdb.begin());
  auto sent = co_await bulk(false, 0, encodeCbw(cbw));
  if (!sent) co_return sent.error();
  if (sent->status != kStatusOk) {
    if (auto err = co_await resetRecovery()) co_return err;
    co_return Error::wrap("command wrapper", urbStatusError(sent->status));
  }

  Outcome outcome;
  if (length > 0) {
    auto data = co_await bulk(in, length, out);
    if (!data) co_return data.error();
    // A stall here does not end the command: the device still owes a status, so the pipe is
    // cleared and the status read. outcome.data may then be shorter than `length`.
    if (data->status == kStatusStall) {
      if (auto err = co_await clearHalt(in ? static_cast<uint8_t>(in_ | kEpDirIn) : out_)) co_return err;
    } else if (data->status != kStatusOk) {
      co_return Error::wrap("data phase", urbStatusError(data->status));
    }
    outcome.data = std::move(data->data);
  }

  auto status = co_await bulk(true, kCswSize, {});
  if (status && status->status == kStatusStall) {
    // A halted IN pipe is cleared once and the status read again.
    if (auto err = co_await clearHalt(static_cast<uint8_t>(in_ | kEpDirIn))) co_return err;
    status = co_await bulk(true, kCswSize, {});
  }
  if (!status) co_return status.error();
  auto csw = decodeCsw(status->data);
  // A second stall, a malformed wrapper or another command's tag means the two sides are out of
  // step, so the transport is reset before the next command.
  if (status->status != kStatusOk || !csw || csw->tag != cbw.tag || csw->status == kCswPhaseError) {
    if (auto err = co_await resetRecovery()) co_return err;
    co_return errorf("scsi: command {:#04x}: no valid status (phase error)", cdb[0]);
  }
  outcome.status = *csw;
  if (csw->status == kCswFailed) {
    // Sense data describes the command that just failed, so it is fetched before anything else is
    // sent. Byte 2 holds the key in its low four bits, byte 12 the additional code.
    Bytes sense{scsi::kRequestSense, 0, 0, 0, 18, 0};
    auto s = co_await transact(sense, true, 18, {});
    if (!s || s->data.size() < 14) co_return errorf("scsi: command {:#04x} failed", cdb[0]);
    co_return errorf("scsi: command {:#04x} failed: sense key {:#x} asc {:#04x}", cdb[0], s->data[2] & 0x0f,
                     s->data[12]);
  }
  co_return outcome;
}

Task<Error> BotInitiator::testUnitReady() {
  Bytes cdb(6, 0);
  auto r = co_await transact(cdb, false, 0, {});
  co_return r.error();
}

Task<Result<std::string>> BotInitiator::inquiry() {
  Bytes cdb{scsi::kInquiry, 0, 0, 0, 36, 0};
  auto r = co_await transact(cdb, true, 36, {});
  if (!r) co_return r.error();
  if (r->data.size() < 32) co_return errorf("scsi: inquiry of {} bytes", r->data.size());
  ByteView d = r->data;
  co_return trimmed(d.subspan(8, 8)) + " " + trimmed(d.subspan(16, 16));
}

Task<Result<DiskCapacity>> BotInitiator::readCapacity() {
  Bytes cdb(10, 0);
  cdb[0] = scsi::kReadCapacity10;
  auto r = co_await transact(cdb, true, 8, {});
  if (!r) co_return r.error();
  if (r->data.size() < 8) co_return errorf("scsi: capacity of {} bytes", r->data.size());
  const uint8_t* p = r->data.data();
  auto be = [](const uint8_t* q) {
    return (uint32_t{q[0]} << 24) | (uint32_t{q[1]} << 16) | (uint32_t{q[2]} << 8) | q[3];
  };
  // The device reports its last block address, hence the + 1, done in 64 bits so that 0xffffffff
  // does not wrap to 0. A last address of 0x1ffff with 512-byte blocks gives 131072 blocks, or 64
  // MiB.
  DiskCapacity c{uint64_t{be(p)} + 1, be(p + 4)};
  if (c.blockSize == 0 || c.blockSize > maxTransfer_) co_return errorf("scsi: block size {}", c.blockSize);
  blockSize_ = c.blockSize;
  co_return c;
}

Task<Result<Bytes>> BotInitiator::read(uint64_t lba, uint32_t blocks) {
  Bytes out;
  out.reserve(size_t{blocks} * blockSize_);
  // With 256 KiB per command and 512-byte blocks this is 512, so 1200 blocks go as 512, 512 and
  // 176.
  uint32_t perCommand = std::max<uint32_t>(1, std::min<uint32_t>(maxTransfer_ / blockSize_, 0xffff));
  while (blocks > 0) {
    uint32_t n = std::min(blocks, perCommand);
    auto r = co_await transact(blockCdb(scsi::kRead10, lba, n), true, n * blockSize_, {});
    if (!r) co_return r.error();
    // A short data phase can still end in a passed status, so the size is checked too.
    if (r->data.size() != size_t{n} * blockSize_) {
      co_return errorf("scsi: read of {} blocks at {} gave {} bytes", n, lba, r->data.size());
    }
    out.insert(out.end(), r->data.begin(), r->data.end());
    lba += n;
    blocks -= n;
  }
  co_return out;
}

Task<Error> BotInitiator::write(uint64_t lba, ByteView data) {
  if (data.size() % blockSize_ != 0) co_return errorf("scsi: write of {} bytes is not whole blocks", data.size());
  uint32_t perCommand = std::max<uint32_t>(1, std::min<uint32_t>(maxTransfer_ / blockSize_, 0xffff));
  while (!data.empty()) {
    uint32_t n = std::min(static_cast<uint32_t>(data.size() / blockSize_), perCommand);
    auto chunk = data.first(size_t{n} * blockSize_);
    auto r = co_await transact(blockCdb(scsi::kWrite10, lba, n), false, static_cast<uint32_t>(chunk.size()), chunk);
    if (!r) co_return r.error();
    // A passed status with a residue means that the device did not take the whole chunk.
    if (r->status.residue != 0) co_return errorf("scsi: write at {} left {} bytes", lba, r->status.residue);
    data = data.subspan(chunk.size());
    lba += n;
  }
  co_return Error();
}

Task<Error> BotInitiator::synchronize() {
  Bytes cdb(10, 0);
  cdb[0] = scsi::kSynchronizeCache10;
  auto r = co_await transact(cdb, false, 0, {});
  co_return r.error();
}

}  // namespace dorv::usbipsim
