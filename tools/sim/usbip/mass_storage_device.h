#pragma once

#include "sim/usbip/bot_wire.h"
#include "sim/usbip/scsi_target.h"
#include "sim/usbip/virtual_device.h"

namespace dorv::usbipsim {

// A USB flash drive: Bulk-Only Transport on bulk endpoints 1 OUT and 1 IN, SCSI block commands
// on a disk image. Failures follow the transport's rules: a data phase the device will not
// serve halts that endpoint, and the status wrapper tells the rest.
class MassStorageDevice final : public VirtualDevice {
 public:
  static constexpr uint8_t kOutEndpoint = 1;
  static constexpr uint8_t kInEndpoint = 1;

  MassStorageDevice(DeviceDescription identity, ScsiTarget target);

  static DeviceDescription withInterfaces(DeviceDescription identity);

 protected:
  void onTransfer(Urb urb, Completion done) override;
  bool cancelTransfer(uint32_t seqnum) override;
  void onReset() override;
  std::optional<UrbResult> onClassRequest(const SetupPacket& setup, ByteView out) override;
  void onClearHalt(uint8_t address) override;

 private:
  enum class Phase { Command, DataIn, DataOut, Status };

  void takeCommand(Urb& urb, Completion& done);
  void takeData(Urb& urb, Completion& done);
  void pumpIn();
  UrbResult nextIn(uint32_t length);
  void halt(bool in);
  void restart();

  ScsiTarget target_;
  Phase phase_ = Phase::Command;
  CommandBlock cbw_;
  ScsiPlan plan_;
  uint32_t moved_ = 0;      // data-phase bytes moved so far
  uint32_t deviceLength_ = 0;
  uint8_t status_ = kCswPassed;
  bool haltedIn_ = false;
  bool haltedOut_ = false;
  PendingUrbs ins_;
};

}  // namespace dorv::usbipsim
