#pragma once

// The SCSI block commands a USB flash drive answers, on top of a disk image. It decides what
// a command transfers; the Bulk-Only Transport around it moves the bytes.

#include <cstdint>
#include <string>

#include "base/bytes.h"
#include "sim/usbip/disk_image.h"

namespace dorv::usbipsim {

namespace scsi {
inline constexpr uint8_t kTestUnitReady = 0x00;
inline constexpr uint8_t kRequestSense = 0x03;
inline constexpr uint8_t kInquiry = 0x12;
inline constexpr uint8_t kModeSense6 = 0x1a;
inline constexpr uint8_t kPreventAllowRemoval = 0x1e;
inline constexpr uint8_t kReadCapacity10 = 0x25;
inline constexpr uint8_t kRead10 = 0x28;
inline constexpr uint8_t kWrite10 = 0x2a;
inline constexpr uint8_t kSynchronizeCache10 = 0x35;

inline constexpr uint8_t kStatusGood = 0;
inline constexpr uint8_t kStatusCheckCondition = 1;  // the BOT "command failed"
}  // namespace scsi

struct ScsiIdentity {
  std::string vendor = "DORV";      // 8 characters on the wire
  std::string product = "Sim Disk";  // 16
  std::string revision = "1.00";     // 4
};

// What a command moves in its data phase.
struct ScsiPlan {
  enum class Data { None, In, Out };
  Data data = Data::None;
  uint32_t length = 0;   // bytes the device means to move
  Bytes inData;          // the IN data of non-media commands
  bool media = false;    // READ(10)/WRITE(10): the bytes come from or go to the image
  uint64_t offset = 0;   // image offset of a media transfer
  bool failed = false;   // CHECK CONDITION; the sense tells why
};

class ScsiTarget {
 public:
  ScsiTarget(DiskImage image, ScsiIdentity identity);

  ScsiPlan execute(ByteView cdb);
  // Media transfers of the data phase; a failure sets MEDIUM ERROR sense.
  Error readMedia(uint64_t offset, std::span<uint8_t> out);
  Error writeMedia(uint64_t offset, ByteView data);

  const DiskImage& image() const { return image_; }

 private:
  ScsiPlan fail(uint8_t senseKey, uint8_t asc);
  Bytes inquiry() const;
  Bytes senseData();

  DiskImage image_;
  ScsiIdentity identity_;
  uint8_t senseKey_ = 0;
  uint8_t asc_ = 0;
};

}  // namespace dorv::usbipsim
