#pragma once

// A simulated USB device behind the USB/IP server: it answers the standard control requests
// from its descriptors and hands every other transfer to the concrete device. Devices are
// driven from one executor thread; none of their methods may be called concurrently.

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "sim/usbip/urb_checks.h"
#include "sim/usbip/usb_descriptors.h"

namespace dorv::usbipsim {

// One transfer request as the device sees it.
struct Urb {
  uint32_t seqnum = 0;
  uint8_t endpoint = 0;  // 0–15, without the direction bit
  bool in = false;
  uint32_t length = 0;   // the transfer buffer length
  SetupPacket setup;     // endpoint 0 only
  Bytes out;             // the OUT payload
};

struct UrbResult {
  int32_t status = kStatusOk;
  Bytes in;                   // IN data (its size is the actual length)
  uint32_t outAccepted = 0;   // OUT bytes taken (the actual length of an OUT transfer)

  static UrbResult stall() { return {kStatusStall, {}, 0}; }
};

// Called once when the transfer completes, perhaps long after `submit` returned. A transfer
// that is unlinked or dropped by `reset` is never completed.
using Completion = std::function<void(UrbResult)>;

// Transfers a device cannot answer yet, kept in arrival order.
class PendingUrbs {
 public:
  struct Entry {
    Urb urb;
    Completion done;
  };
  void push(Urb urb, Completion done) { q_.push_back({std::move(urb), std::move(done)}); }
  bool empty() const { return q_.empty(); }
  Entry& front() { return q_.front(); }
  Entry pop();
  // Removes the transfer `seqnum`; false when it is not waiting here.
  bool cancel(uint32_t seqnum);
  void clear() { q_.clear(); }
  // Completes every waiting transfer with `result` (a halted endpoint).
  void failAll(const UrbResult& result);

 private:
  std::deque<Entry> q_;
};

class VirtualDevice {
 public:
  explicit VirtualDevice(DeviceDescription description);
  virtual ~VirtualDevice() = default;
  VirtualDevice(const VirtualDevice&) = delete;
  VirtualDevice& operator=(const VirtualDevice&) = delete;

  const DeviceDescription& description() const { return desc_; }
  DeviceRecord record(const std::string& busid) const;
  std::vector<InterfaceRecord> interfaceRecords() const;

  void submit(Urb urb, Completion done);
  // Unlinks a waiting transfer; false when it is not waiting (already completed or unknown).
  bool unlink(uint32_t seqnum);
  // The client went away: drop waiting transfers and return to the unconfigured state.
  void reset();

  uint8_t configuration() const { return configuration_; }

 protected:
  // Transfers to endpoints other than 0.
  virtual void onTransfer(Urb urb, Completion done) = 0;
  virtual bool cancelTransfer(uint32_t seqnum) = 0;
  virtual void onReset() = 0;
  // Class and vendor requests on endpoint 0; nullopt stalls.
  virtual std::optional<UrbResult> onClassRequest(const SetupPacket& setup, ByteView out);
  // Class descriptors fetched with a standard GET_DESCRIPTOR to an interface (HID report).
  virtual Bytes classDescriptor(uint8_t type, uint16_t interfaceNumber);
  // CLEAR_FEATURE(ENDPOINT_HALT) for `address` (with the direction bit).
  virtual void onClearHalt(uint8_t address);

  // True when the configuration has an endpoint with this number and direction.
  bool hasEndpoint(uint8_t number, bool in) const;

 private:
  std::optional<UrbResult> standardRequest(const SetupPacket& setup);
  std::optional<UrbResult> getDescriptor(const SetupPacket& setup);

  DeviceDescription desc_;
  uint8_t configuration_ = 0;
};

// Data of an IN control transfer, cut to the length the host asked for.
UrbResult controlIn(Bytes data, uint16_t requested);

}  // namespace dorv::usbipsim
