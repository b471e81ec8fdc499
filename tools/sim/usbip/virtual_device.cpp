/*
 * Routes each submitted transfer: endpoint 0 is answered at once, from the descriptors or by the
 * class hook, while other endpoints go to the concrete device, which may complete them later. The
 * configuration value gates that second path: until SET_CONFIGURATION makes it nonzero, and again
 * after a reset, those transfers stall. A request handler returns nullopt to refuse, and submit
 * turns that into a stall. The pending queue serves devices that must hold transfers until they
 * have an answer.
 */
#include "sim/usbip/virtual_device.h"

#include <algorithm>

namespace dorv::usbipsim {

namespace {

// bmRequestType: type in bits 5–6, recipient in bits 0–4.
constexpr uint8_t kTypeMask = 0x60;
constexpr uint8_t kTypeStandard = 0x00;
constexpr uint8_t kRecipientMask = 0x1f;
constexpr uint8_t kRecipientDevice = 0;
constexpr uint8_t kRecipientInterface = 1;
constexpr uint8_t kRecipientEndpoint = 2;

constexpr uint16_t kFeatureEndpointHalt = 0;

// Success without data; submit adds the accepted byte count for OUT requests.
UrbResult done() { return {}; }

}  // namespace

// The queue must not be empty.
PendingUrbs::Entry PendingUrbs::pop() {
  Entry e = std::move(q_.front());
  q_.pop_front();
  return e;
}

// Drops the entry without calling its completion, as an unlinked transfer must never complete.
bool PendingUrbs::cancel(uint32_t seqnum) {
  auto it = std::find_if(q_.begin(), q_.end(), [&](const Entry& e) { return e.urb.seqnum == seqnum; });
  if (it == q_.end()) return false;
  q_.erase(it);
  return true;
}

void PendingUrbs::failAll(const UrbResult& result) {
  // Emptied before the completions run, so one that pushes or cancels cannot disturb this loop;
  // transfers pushed meanwhile stay queued and are not failed.
  auto entries = std::move(q_);
  q_.clear();
  for (auto& e : entries) e.done(result);
}

// An 18-byte device descriptor asked for with length 8 yields its first 8 bytes; shorter data goes
// out as it is, not padded.
UrbResult controlIn(Bytes data, uint16_t requested) {
  if (data.size() > requested) data.resize(requested);
  return {kStatusOk, std::move(data), 0};
}

VirtualDevice::VirtualDevice(DeviceDescription description) : desc_(std::move(description)) {}

DeviceRecord VirtualDevice::record(const std::string& busid) const {
  DeviceRecord r;
  r.path = "/sys/devices/platform/dorv-sim/usb1/" + busid;
  r.busid = busid;
  // "1-2" gives bus 1, device 2. Without a dash, substr takes the whole string for the bus and the
  // device number is 0.
  auto dash = busid.find('-');
  r.busnum = static_cast<uint32_t>(std::atoi(busid.substr(0, dash).c_str()));
  r.devnum = dash == std::string::npos ? 0 : static_cast<uint32_t>(std::atoi(busid.c_str() + dash + 1));
  r.speed = kSpeedHigh;
  r.idVendor = desc_.idVendor;
  r.idProduct = desc_.idProduct;
  r.bcdDevice = desc_.bcdDevice;
  r.deviceClass = desc_.deviceClass;
  r.deviceSubClass = desc_.deviceSubClass;
  r.deviceProtocol = desc_.deviceProtocol;
  r.configurationValue = configuration_;
  r.numConfigurations = 1;
  r.numInterfaces = static_cast<uint8_t>(desc_.interfaces.size());
  return r;
}

std::vector<InterfaceRecord> VirtualDevice::interfaceRecords() const {
  std::vector<InterfaceRecord> out;
  for (const auto& i : desc_.interfaces) {
    out.push_back({i.interfaceClass, i.interfaceSubClass, i.interfaceProtocol});
  }
  return out;
}

bool VirtualDevice::hasEndpoint(uint8_t number, bool in) const {
  // Descriptors store the direction in the address: endpoint 1 is 0x81 for IN and 0x01 for OUT.
  uint8_t address = static_cast<uint8_t>(number | (in ? kEpDirIn : 0));
  for (const auto& i : desc_.interfaces) {
    for (const auto& e : i.endpoints) {
      if (e.address == address) return true;
    }
  }
  return false;
}

void VirtualDevice::submit(Urb urb, Completion done) {
  if (urb.endpoint != 0) {
    // Transfers to endpoints the configuration lacks, or before it is set, stall.
    if (configuration_ == 0 || !hasEndpoint(urb.endpoint, urb.in)) {
      done(UrbResult::stall());
      return;
    }
    onTransfer(std::move(urb), std::move(done));
    return;
  }
  std::optional<UrbResult> result;
  if ((urb.setup.requestType & kTypeMask) == kTypeStandard) {
    result = standardRequest(urb.setup);
  } else {
    result = onClassRequest(urb.setup, urb.out);
  }
  // A stalled request keeps a count of 0.
  if (result && !urb.in) result->outAccepted = static_cast<uint32_t>(urb.out.size());
  done(result ? std::move(*result) : UrbResult::stall());
}

// Only the concrete device needs asking: control transfers complete inside submit and never wait.
bool VirtualDevice::unlink(uint32_t seqnum) { return cancelTransfer(seqnum); }

void VirtualDevice::reset() {
  configuration_ = 0;
  onReset();
}

std::optional<UrbResult> VirtualDevice::onClassRequest(const SetupPacket&, ByteView) {
  return std::nullopt;
}

Bytes VirtualDevice::classDescriptor(uint8_t, uint16_t) { return {}; }

void VirtualDevice::onClearHalt(uint8_t) {}

std::optional<UrbResult> VirtualDevice::standardRequest(const SetupPacket& s) {
  uint8_t recipient = s.requestType & kRecipientMask;
  switch (s.request) {
    case kGetDescriptor:
      return getDescriptor(s);
    case kGetStatus:
      // Two zero bytes whatever the recipient: no status bit is ever reported as set.
      return controlIn({0, 0}, s.length);
    case kSetAddress:
      // Acknowledged without storing the address, since nothing here is looked up by it.
      return done();
    case kGetConfiguration:
      return controlIn({configuration_}, s.length);
    case kSetConfiguration:
      // There is one configuration. Value 0 is accepted too and takes the device back to
      // unconfigured, where its other endpoints stall.
      if (s.value > 1) return std::nullopt;
      configuration_ = static_cast<uint8_t>(s.value);
      return done();
    case kGetInterface:
      return controlIn({0}, s.length);
    case kSetInterface:
      // Every interface has only its alternate setting 0.
      if (s.value != 0) return std::nullopt;
      return done();
    case kClearFeature:
      if (recipient == kRecipientEndpoint && s.value == kFeatureEndpointHalt) {
        // The low byte of the index is the endpoint address, such as 0x81.
        onClearHalt(static_cast<uint8_t>(s.index));
      }
      return done();
    case kSetFeature:
      return recipient == kRecipientDevice ? std::optional(done()) : std::nullopt;
    default:
      return std::nullopt;
  }
}

std::optional<UrbResult> VirtualDevice::getDescriptor(const SetupPacket& s) {
  // The value packs type and index: 0x0302 asks for type 3, a string, with index 2.
  auto type = static_cast<uint8_t>(s.value >> 8);
  auto index = static_cast<uint8_t>(s.value);
  // For an interface recipient the index field is the interface number, and only the class hook
  // can answer.
  if ((s.requestType & kRecipientMask) == kRecipientInterface) {
    Bytes d = classDescriptor(type, s.index);
    if (d.empty()) return std::nullopt;
    return controlIn(std::move(d), s.length);
  }
  Bytes d;
  if (type == kDescDevice) d = deviceDescriptor(desc_);
  if (type == kDescConfiguration && index == 0) d = configurationDescriptor(desc_);
  if (type == kDescString) d = stringDescriptor(desc_, index);
  // Unknown types (the device qualifier of a high-speed-only device among them) stall.
  if (d.empty()) return std::nullopt;
  return controlIn(std::move(d), s.length);
}

}  // namespace dorv::usbipsim
