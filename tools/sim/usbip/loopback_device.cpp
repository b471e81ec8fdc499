/*
 * Echoes bulk OUT data back on bulk IN through the byte queue held_. onTransfer() parks a transfer
 * by direction, then pump() moves bytes from outs_ to held_ and from held_ to ins_ until neither
 * step can proceed.
 */
#include "sim/usbip/loopback_device.h"

#include <algorithm>

namespace dorv::usbipsim {

LoopbackDevice::LoopbackDevice(DeviceDescription identity, size_t capacity)
    : VirtualDevice(withInterfaces(std::move(identity))), capacity_(capacity) {}

DeviceDescription LoopbackDevice::withInterfaces(DeviceDescription d) {
  d.deviceClass = 0xff;
  d.interfaces = {InterfaceDescriptor{
      .number = 0,
      .interfaceClass = 0xff,
      .endpoints = {{kOutEndpoint, kEpBulk, 512, 0},
                    {static_cast<uint8_t>(kInEndpoint | kEpDirIn), kEpBulk, 512, 0}}}};
  return d;
}

void LoopbackDevice::onTransfer(Urb urb, Completion done) {
  (urb.in ? ins_ : outs_).push(std::move(urb), std::move(done));
  pump();
}

void LoopbackDevice::pump() {
  bool moved = true;
  while (moved) {
    moved = false;
    // An OUT is taken whole once there is room, so IN data keeps the OUT order and sizes.
    if (!outs_.empty() && (held_.empty() || held_.size() + outs_.front().urb.out.size() <= capacity_)) {
      auto e = outs_.pop();
      held_.insert(held_.end(), e.urb.out.begin(), e.urb.out.end());
      e.done({kStatusOk, {}, static_cast<uint32_t>(e.urb.out.size())});
      moved = true;
    }
    if (!ins_.empty() && !held_.empty()) {
      auto e = ins_.pop();
      // An IN takes what is held, up to its length: with 300 and 200 bytes held, a 512-byte IN
      // returns 500, and a 100-byte IN leaves 400 for the next.
      size_t n = std::min<size_t>(e.urb.length, held_.size());
      Bytes data(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(n));
      held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(n));
      e.done({kStatusOk, std::move(data), 0});
      moved = true;
    }
  }
}

bool LoopbackDevice::cancelTransfer(uint32_t seqnum) {
  // The caller gives no direction, so both queues are searched.
  return ins_.cancel(seqnum) || outs_.cancel(seqnum);
}

void LoopbackDevice::onReset() {
  held_.clear();
  outs_.clear();
  ins_.clear();
}

}  // namespace dorv::usbipsim
