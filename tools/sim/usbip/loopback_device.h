#pragma once

#include "sim/usbip/virtual_device.h"

namespace dorv::usbipsim {

// A vendor-specific device whose bulk OUT data comes back on bulk IN, in order. OUT transfers
// wait while the device already holds `capacity` bytes, so a host cannot make it grow without
// bound.
class LoopbackDevice final : public VirtualDevice {
 public:
  static constexpr uint8_t kOutEndpoint = 1;
  static constexpr uint8_t kInEndpoint = 1;

  LoopbackDevice(DeviceDescription identity, size_t capacity = 8u << 20);

  // The interface and endpoints of a loopback device, for a description without them.
  static DeviceDescription withInterfaces(DeviceDescription identity);

 protected:
  void onTransfer(Urb urb, Completion done) override;
  bool cancelTransfer(uint32_t seqnum) override;
  void onReset() override;

 private:
  void pump();

  size_t capacity_;
  std::deque<uint8_t> held_;
  PendingUrbs outs_;
  PendingUrbs ins_;
};

}  // namespace dorv::usbipsim
