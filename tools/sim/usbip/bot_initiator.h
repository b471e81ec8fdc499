#pragma once

// The host side of USB mass storage: SCSI block commands through Bulk-Only Transport over an
// imported device, with the transport's recovery from halted pipes.

#include <chrono>
#include <string>

#include "sim/usbip/bot_wire.h"
#include "sim/usbip/usbip_client.h"

namespace dorv::usbipsim {

struct DiskCapacity {
  uint64_t blocks = 0;
  uint32_t blockSize = 0;
};

class BotInitiator {
 public:
  // `maxTransfer` bounds the bytes of one READ(10)/WRITE(10); longer requests are split.
  BotInitiator(UsbipClient& client, uint8_t inEndpoint, uint8_t outEndpoint, std::chrono::milliseconds limit,
               uint32_t maxTransfer = 256u << 10);

  Task<Error> testUnitReady();
  // Vendor and product of the INQUIRY data, space-trimmed and joined by one space.
  Task<Result<std::string>> inquiry();
  Task<Result<DiskCapacity>> readCapacity();
  Task<Result<Bytes>> read(uint64_t lba, uint32_t blocks);
  Task<Error> write(uint64_t lba, ByteView data);
  Task<Error> synchronize();

  // Sends `cdb`, moves `length` bytes in the given direction (or `out`) and reads the status;
  // a failed command returns its sense as the error.
  struct Outcome {
    CommandStatus status;
    Bytes data;
  };
  Task<Result<Outcome>> transact(ByteView cdb, bool in, uint32_t length, ByteView out);

 private:
  Task<Error> clearHalt(uint8_t address);
  Task<Error> resetRecovery();
  Task<Result<UrbReply>> bulk(bool in, uint32_t length, ByteView out);

  UsbipClient& client_;
  uint8_t in_;
  uint8_t out_;
  std::chrono::milliseconds limit_;
  uint32_t maxTransfer_;
  uint32_t blockSize_ = 512;
  uint32_t tag_ = 1;
};

}  // namespace dorv::usbipsim
