#pragma once

#include <array>

#include "sim/usbip/virtual_device.h"

namespace dorv::usbipsim {

// A boot-protocol HID keyboard. Interrupt IN transfers wait until a report is queued, as a
// real keyboard answers only when a key changes.
class KeyboardDevice final : public VirtualDevice {
 public:
  static constexpr uint8_t kInEndpoint = 1;
  using Report = std::array<uint8_t, 8>;

  explicit KeyboardDevice(DeviceDescription identity);

  static DeviceDescription withInterfaces(DeviceDescription identity);

  void queueReport(const Report& report);
  // Queues a press and a release per letter, digit or space of `text`; other characters are skipped.
  void typeText(std::string_view text);

 protected:
  void onTransfer(Urb urb, Completion done) override;
  bool cancelTransfer(uint32_t seqnum) override;
  void onReset() override;
  std::optional<UrbResult> onClassRequest(const SetupPacket& setup, ByteView out) override;
  Bytes classDescriptor(uint8_t type, uint16_t interfaceNumber) override;

 private:
  void pump();

  std::deque<Report> reports_;
  PendingUrbs ins_;
};

}  // namespace dorv::usbipsim
