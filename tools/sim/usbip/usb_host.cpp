/*
 * Enumerates a device over an imported USB/IP connection with a fixed sequence of control
 * transfers: device descriptor, configuration descriptor, strings, then SET_CONFIGURATION. Each
 * step waits for its reply before the next one starts, because later requests use values from
 * earlier replies. The result also lets a caller pick out the bulk endpoints of a mass-storage
 * interface.
 */
#include "sim/usbip/usb_host.h"

namespace dorv::usbipsim {

SetupPacket getDescriptorRequest(uint8_t type, uint8_t index, uint16_t language, uint16_t length) {
  return {0x80, kGetDescriptor, static_cast<uint16_t>((type << 8) | index), language, length};
}

std::optional<EnumeratedDevice::BulkPair> EnumeratedDevice::massStorage() const {
  for (const auto& i : configuration.interfaces) {
    // Class 0x08 with protocol 0x50 is mass storage with Bulk-Only transport; the subclass is not
    // checked.
    if (i.interfaceClass != 0x08 || i.interfaceProtocol != 0x50) continue;
    BulkPair pair;
    for (const auto& e : i.endpoints) {
      // The low two bits of the attributes hold the transfer type. If an interface has several
      // bulk endpoints in one direction, the last one wins.
      if ((e.attributes & 0x03) != kEpBulk) continue;
      if (e.address & kEpDirIn) {
        pair.in = e.address & 0x0f;
      } else {
        pair.out = e.address & 0x0f;
      }
    }
    // Endpoint 0 is the control endpoint, so 0 can mean "not found" here. An interface with only
    // one direction is passed over and the search goes on.
    if (pair.in != 0 && pair.out != 0) return pair;
  }
  return std::nullopt;
}

Task<Result<EnumeratedDevice>> enumerate(UsbipClient& client, std::chrono::milliseconds limit) {
  auto device = co_await client.controlIn(getDescriptorRequest(kDescDevice, 0, 0, 18), limit);
  if (!device) co_return Error::wrap("device descriptor", device.error());
  const Bytes& d = *device;
  if (d.size() < 18 || d[1] != kDescDevice) co_return errorf("device descriptor: {} bytes", d.size());
  EnumeratedDevice out;
  out.deviceClass = d[4];
  out.idVendor = static_cast<uint16_t>(d[8] | (d[9] << 8));
  out.idProduct = static_cast<uint16_t>(d[10] | (d[11] << 8));
  out.bcdDevice = static_cast<uint16_t>(d[12] | (d[13] << 8));

  // The full size is not known in advance, so the 9-byte head is read first and its bytes 2 and 3
  // give the length for the second request: 0x20, 0x00 asks for 32 bytes.
  auto head = co_await client.controlIn(getDescriptorRequest(kDescConfiguration, 0, 0, 9), limit);
  if (!head) co_return Error::wrap("configuration descriptor", head.error());
  if (head->size() < 9) co_return errorf("configuration descriptor: {} bytes", head->size());
  auto total = static_cast<uint16_t>((*head)[2] | ((*head)[3] << 8));
  auto config = co_await client.controlIn(getDescriptorRequest(kDescConfiguration, 0, 0, total), limit);
  if (!config) co_return Error::wrap("configuration descriptor", config.error());
  out.configuration = parseConfiguration(*config);

  auto languages = co_await client.controlIn(getDescriptorRequest(kDescString, 0, 0, 255), limit);
  // Strings are optional: when the language list fails or holds no language, the texts stay empty
  // and enumeration goes on. Once a language is known, a failed read of a string the device names
  // ends enumeration.
  if (languages && languages->size() >= 4) {
    auto lang = static_cast<uint16_t>((*languages)[2] | ((*languages)[3] << 8));
    std::pair<uint8_t, std::string*> strings[] = {
        {d[14], &out.manufacturer}, {d[15], &out.product}, {d[16], &out.serial}};
    for (auto [index, text] : strings) {
      if (index == 0) continue;
      auto s = co_await client.controlIn(getDescriptorRequest(kDescString, index, lang, 255), limit);
      if (!s) co_return Error::wrap("string descriptor", s.error());
      *text = parseStringDescriptor(*s);
    }
  }

  // The value comes from the parsed descriptor and stays 0 if its head was not recognised.
  SetupPacket set{0x00, kSetConfiguration, out.configuration.configurationValue, 0, 0};
  if (auto err = co_await client.controlOut(set, {}, limit)) co_return Error::wrap("set configuration", err);
  co_return out;
}

}  // namespace dorv::usbipsim
