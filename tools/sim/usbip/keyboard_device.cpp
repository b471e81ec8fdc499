/*
 * Simulates a keyboard by pairing two queues: key reports waiting for the host in reports_, and
 * host transfers waiting for a key in ins_. Whichever side arrives calls pump(), which completes
 * transfers for as long as both queues hold something. Control requests are answered directly and
 * leave the queues alone.
 */
#include "sim/usbip/keyboard_device.h"

namespace dorv::usbipsim {

namespace {

// The boot keyboard report descriptor: modifiers, a reserved byte, five LEDs and six key codes.
const Bytes kReportDescriptor = {
    0x05, 0x01, 0x09, 0x06, 0xa1, 0x01, 0x05, 0x07, 0x19, 0xe0, 0x29, 0xe7, 0x15, 0x00, 0x25, 0x01,
    0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08, 0x81, 0x01, 0x95, 0x05, 0x75, 0x01,
    0x05, 0x08, 0x19, 0x01, 0x29, 0x05, 0x91, 0x02, 0x95, 0x01, 0x75, 0x03, 0x91, 0x01, 0x95, 0x06,
    0x75, 0x08, 0x15, 0x00, 0x25, 0x65, 0x05, 0x07, 0x19, 0x00, 0x29, 0x65, 0x81, 0x00, 0xc0};

constexpr uint8_t kHidGetReport = 0x01;
constexpr uint8_t kHidSetReport = 0x09;
constexpr uint8_t kHidSetIdle = 0x0a;
constexpr uint8_t kHidSetProtocol = 0x0b;

Bytes hidDescriptor() {
  // The length goes out low byte first: the 63 bytes above become 63, 0.
  auto len = static_cast<uint16_t>(kReportDescriptor.size());
  return {9, kDescHid, 0x11, 0x01, 0, 1, kDescHidReport, static_cast<uint8_t>(len),
          static_cast<uint8_t>(len >> 8)};
}

// HID usage ids: a–z are 4–29, 1–9 are 30–38, 0 is 39, space is 44.
uint8_t usageOf(char c) {
  // Both cases of a letter give the same usage, so 'c' and 'C' are both 6; typeText() adds the
  // shift. A result of 0 means there is no key for the character.
  if (c >= 'a' && c <= 'z') return static_cast<uint8_t>(4 + (c - 'a'));
  if (c >= 'A' && c <= 'Z') return static_cast<uint8_t>(4 + (c - 'A'));
  if (c >= '1' && c <= '9') return static_cast<uint8_t>(30 + (c - '1'));
  if (c == '0') return 39;
  if (c == ' ') return 44;
  return 0;
}

}  // namespace

KeyboardDevice::KeyboardDevice(DeviceDescription identity)
    : VirtualDevice(withInterfaces(std::move(identity))) {}

DeviceDescription KeyboardDevice::withInterfaces(DeviceDescription d) {
  // Class 0 tells the host to look for the class in the interface. Interfaces already present in
  // the description are replaced.
  d.deviceClass = 0;
  d.interfaces = {InterfaceDescriptor{
      .number = 0,
      .interfaceClass = 3,     // HID
      .interfaceSubClass = 1,  // boot interface
      .interfaceProtocol = 1,  // keyboard
      .classDescriptors = hidDescriptor(),
      .endpoints = {{static_cast<uint8_t>(kInEndpoint | kEpDirIn), kEpInterrupt, 8, 10}}}};
  return d;
}

void KeyboardDevice::queueReport(const Report& report) {
  reports_.push_back(report);
  pump();
}

// The all-zero release after each press is what lets the host see "aa" as two keystrokes. "aB"
// queues four reports: a, release, shift+b, release.
void KeyboardDevice::typeText(std::string_view text) {
  for (char c : text) {
    uint8_t usage = usageOf(c);
    if (usage == 0) continue;
    Report press{};
    press[0] = (c >= 'A' && c <= 'Z') ? 0x02 : 0x00;  // left shift
    press[2] = usage;
    reports_.push_back(press);
    reports_.push_back(Report{});
  }
  pump();
}

void KeyboardDevice::onTransfer(Urb urb, Completion done) {
  ins_.push(std::move(urb), std::move(done));
  pump();
}

void KeyboardDevice::pump() {
  while (!ins_.empty() && !reports_.empty()) {
    auto e = ins_.pop();
    const Report& r = reports_.front();
    // The bytes are copied before pop_front() because r refers to the front element. A transfer of
    // length 4 gets the first four bytes of the report, and the rest is dropped.
    Bytes data(r.begin(), r.begin() + std::min<size_t>(r.size(), e.urb.length));
    reports_.pop_front();
    // Both queues are already popped here, so a completion that submits another transfer finds
    // them consistent.
    e.done({kStatusOk, std::move(data), 0});
  }
}

bool KeyboardDevice::cancelTransfer(uint32_t seqnum) { return ins_.cancel(seqnum); }

void KeyboardDevice::onReset() {
  // Keys still queued at a reset are lost, not typed afterwards.
  reports_.clear();
  ins_.clear();
}

std::optional<UrbResult> KeyboardDevice::onClassRequest(const SetupPacket& s, ByteView) {
  switch (s.request) {
    case kHidGetReport:
      // Answers with no keys pressed, whatever is queued, and consumes no report.
      return controlIn(Bytes(8, 0), s.length);
    case kHidSetReport:  // the LED state
    case kHidSetIdle:
    case kHidSetProtocol:
      // These are accepted so that the host can go on, but their values are not kept.
      return UrbResult{};
    default:
      return std::nullopt;
  }
}

Bytes KeyboardDevice::classDescriptor(uint8_t type, uint16_t interfaceNumber) {
  if (interfaceNumber != 0) return {};
  if (type == kDescHidReport) return kReportDescriptor;
  if (type == kDescHid) return hidDescriptor();
  return {};
}

}  // namespace dorv::usbipsim
