#include "sim/usbip/mass_storage_device.h"

#include <algorithm>

namespace dorv::usbipsim {

MassStorageDevice::MassStorageDevice(DeviceDescription identity, ScsiTarget target)
    : VirtualDevice(withInterfaces(std::move(identity))), target_(std::move(target)) {}

DeviceDescription MassStorageDevice::withInterfaces(DeviceDescription d) {
  d.deviceClass = 0;
  d.interfaces = {InterfaceDescriptor{
      .number = 0,
      .interfaceClass = 0x08,     // mass storage
      .interfaceSubClass = 0x06,  // SCSI transparent command set
      .interfaceProtocol = 0x50,  // Bulk-Only Transport
      .endpoints = {{static_cast<uint8_t>(kInEndpoint | kEpDirIn), kEpBulk, 512, 0},
                    {kOutEndpoint, kEpBulk, 512, 0}}}};
  return d;
}

void MassStorageDevice::onTransfer(Urb urb, Completion done) {
  if (urb.in) {
    if (haltedIn_) return done(UrbResult::stall());
    ins_.push(std::move(urb), std::move(done));
    pumpIn();
    return;
  }
  if (haltedOut_) return done(UrbResult::stall());
  if (phase_ == Phase::Command) return takeCommand(urb, done);
  if (phase_ == Phase::DataOut) return takeData(urb, done);
  // OUT data the transaction does not expect: refuse it and finish with a phase error.
  status_ = kCswPhaseError;
  phase_ = Phase::Status;
  halt(false);
  done(UrbResult::stall());
  pumpIn();
}

void MassStorageDevice::takeCommand(Urb& urb, Completion& done) {
  auto cbw = decodeCbw(urb.out);
  if (!cbw) {
    // An invalid wrapper halts both pipes until the host's reset recovery.
    halt(true);
    halt(false);
    return done(UrbResult::stall());
  }
  cbw_ = *cbw;
  plan_ = target_.execute(cbw_.command());
  moved_ = 0;
  status_ = plan_.failed ? kCswFailed : kCswPassed;
  done({kStatusOk, {}, static_cast<uint32_t>(urb.out.size())});

  bool deviceIn = plan_.data == ScsiPlan::Data::In;
  bool hasData = plan_.data != ScsiPlan::Data::None && plan_.length > 0;
  bool hostData = cbw_.dataLength > 0;
  deviceLength_ = plan_.length;
  if (hasData && (!hostData || cbw_.dataIn != deviceIn || plan_.length > cbw_.dataLength)) {
    // The device would move more than the host allowed, or the other way.
    status_ = kCswPhaseError;
    hasData = false;
  }
  if (hasData) {
    phase_ = deviceIn ? Phase::DataIn : Phase::DataOut;
  } else {
    // The host expects data the device will not move: halt the host's pipe; the status
    // wrapper then carries the whole length as residue.
    phase_ = Phase::Status;
    if (hostData) halt(cbw_.dataIn);
  }
  pumpIn();
}

void MassStorageDevice::takeData(Urb& urb, Completion& done) {
  uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(urb.out.size()), deviceLength_ - moved_);
  if (plan_.media && status_ == kCswPassed) {
    if (target_.writeMedia(plan_.offset + moved_, ByteView(urb.out).first(n))) status_ = kCswFailed;
  }
  moved_ += n;
  done({kStatusOk, {}, n});
  if (moved_ >= deviceLength_) {
    phase_ = Phase::Status;
    // The host still means to send bytes the device will not take.
    if (cbw_.dataLength > deviceLength_) halt(false);
  }
  pumpIn();
}

void MassStorageDevice::pumpIn() {
  while (!ins_.empty() && !haltedIn_ && (phase_ == Phase::DataIn || phase_ == Phase::Status)) {
    auto e = ins_.pop();
    e.done(nextIn(e.urb.length));
  }
}

UrbResult MassStorageDevice::nextIn(uint32_t length) {
  if (phase_ == Phase::Status) {
    uint32_t residue = cbw_.dataLength - std::min(cbw_.dataLength, moved_);
    phase_ = Phase::Command;
    if (length < kCswSize) return UrbResult::stall();
    return {kStatusOk, encodeCsw({cbw_.tag, residue, status_}), 0};
  }
  uint32_t n = std::min(length, deviceLength_ - moved_);
  Bytes data;
  if (plan_.media) {
    data.resize(n);
    if (target_.readMedia(plan_.offset + moved_, data)) status_ = kCswFailed;
  } else {
    data.assign(plan_.inData.begin() + moved_, plan_.inData.begin() + moved_ + n);
  }
  moved_ += n;
  if (moved_ >= deviceLength_) {
    phase_ = Phase::Status;
    // A short last transfer already tells the host the data ended; a full one with less data
    // than it expects needs the halt.
    if (cbw_.dataLength > deviceLength_ && n == length) halt(true);
  }
  return {kStatusOk, std::move(data), 0};
}

void MassStorageDevice::halt(bool in) {
  if (in) {
    haltedIn_ = true;
    ins_.failAll(UrbResult::stall());
  } else {
    haltedOut_ = true;
  }
}

void MassStorageDevice::onClearHalt(uint8_t address) {
  if (address == (kInEndpoint | kEpDirIn)) {
    haltedIn_ = false;
    pumpIn();
  } else if (address == kOutEndpoint) {
    haltedOut_ = false;
  }
}

void MassStorageDevice::restart() {
  phase_ = Phase::Command;
  moved_ = 0;
  deviceLength_ = 0;
  status_ = kCswPassed;
}

bool MassStorageDevice::cancelTransfer(uint32_t seqnum) { return ins_.cancel(seqnum); }

void MassStorageDevice::onReset() {
  ins_.clear();
  haltedIn_ = false;
  haltedOut_ = false;
  restart();
}

std::optional<UrbResult> MassStorageDevice::onClassRequest(const SetupPacket& s, ByteView) {
  if (s.request == kBotGetMaxLun) return controlIn({0}, s.length);
  if (s.request == kBotReset) {
    // Reset recovery: the host clears both halts next with CLEAR_FEATURE.
    ins_.failAll(UrbResult::stall());
    restart();
    return UrbResult{};
  }
  return std::nullopt;
}

}  // namespace dorv::usbipsim
