/*
 * Turns a DeviceDescription into the descriptor bytes a device returns, and decodes such bytes on
 * the host side. The builders and parsers are pure functions with no shared state. Multi-byte
 * fields are little-endian in both directions. The parsers take input from the other end of a
 * connection, so they check each length before reading fields and return what they could decode
 * instead of an error.
 */
#include "sim/usbip/usb_descriptors.h"

namespace dorv::usbipsim {

namespace {

void putLe16(Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

// A string index of 0 tells the host that there is no such string. This matches
// stringDescriptor(), which returns nothing for an empty text.
uint8_t stringIndex(const std::string& text, uint8_t index) { return text.empty() ? 0 : index; }

}  // namespace

// One list rather than appends: growing the vector piecewise draws false bounds warnings
// from g++ 12 at -O3.
Bytes deviceDescriptor(const DeviceDescription& d) {
  auto lo = [](uint16_t v) { return static_cast<uint8_t>(v); };
  auto hi = [](uint16_t v) { return static_cast<uint8_t>(v >> 8); };
  return Bytes{18, kDescDevice,
               0x00, 0x02,  // USB 2.0
               d.deviceClass, d.deviceSubClass, d.deviceProtocol, d.maxPacketSize0,
               lo(d.idVendor), hi(d.idVendor), lo(d.idProduct), hi(d.idProduct), lo(d.bcdDevice), hi(d.bcdDevice),
               stringIndex(d.manufacturer, kStringManufacturer), stringIndex(d.product, kStringProduct),
               stringIndex(d.serial, kStringSerial),
               1};  // one configuration
}

Bytes configurationDescriptor(const DeviceDescription& d) {
  // The two zeros after the type hold the place of the total length, which is known only once the
  // interfaces and endpoints are appended.
  Bytes out{9, kDescConfiguration, 0, 0, static_cast<uint8_t>(d.interfaces.size()), 1, 0,
            d.configAttributes, d.maxPowerUnits};
  for (const auto& i : d.interfaces) {
    out.insert(out.end(), {9, kDescInterface, i.number, 0, static_cast<uint8_t>(i.endpoints.size()),
                           i.interfaceClass, i.interfaceSubClass, i.interfaceProtocol, 0});
    out.insert(out.end(), i.classDescriptors.begin(), i.classDescriptors.end());
    for (const auto& e : i.endpoints) {
      out.insert(out.end(), {7, kDescEndpoint, e.address, e.attributes});
      putLe16(out, e.maxPacketSize);
      out.push_back(e.interval);
    }
  }
  // The total covers the whole block, not just the 9-byte head: one interface with two endpoints
  // and no class descriptors gives 9 + 9 + 7 + 7 = 32, stored as 0x20, 0x00.
  out[2] = static_cast<uint8_t>(out.size());
  out[3] = static_cast<uint8_t>(out.size() >> 8);
  return out;
}

Bytes stringDescriptor(const DeviceDescription& d, uint8_t index) {
  if (index == 0) {
    Bytes out{4, kDescString};
    putLe16(out, kLangEnglishUs);
    return out;
  }
  const std::string* text = nullptr;
  if (index == kStringManufacturer) text = &d.manufacturer;
  if (index == kStringProduct) text = &d.product;
  if (index == kStringSerial) text = &d.serial;
  if (!text || text->empty()) return {};
  // Descriptor texts here are ASCII, so each byte is one UTF-16 unit; 126 units fill a descriptor.
  size_t units = std::min<size_t>(text->size(), 126);
  // The length byte counts the two header bytes as well: "Disk" gives 2 + 2 * 4 = 10, and the cap
  // of 126 units gives 254, which still fits in a byte.
  Bytes out{static_cast<uint8_t>(2 + 2 * units), kDescString};
  for (size_t i = 0; i < units; ++i) putLe16(out, static_cast<uint8_t>((*text)[i]));
  return out;
}

ParsedConfiguration parseConfiguration(ByteView config) {
  ParsedConfiguration parsed;
  if (config.size() >= 9 && config[1] == kDescConfiguration) parsed.configurationValue = config[5];
  size_t at = 0;
  while (at + 2 <= config.size()) {
    uint8_t len = config[at];
    // A length below 2 cannot cover the length and type bytes, and a length of 0 would keep the
    // walk at the same place forever.
    if (len < 2 || at + len > config.size()) break;
    uint8_t type = config[at + 1];
    // Endpoints belong to the interface descriptor before them, so one that comes before the first
    // interface is dropped. Other types, and descriptors too short for their fields, are stepped
    // over by their length.
    if (type == kDescInterface && len >= 9) {
      InterfaceDescriptor i;
      i.number = config[at + 2];
      i.interfaceClass = config[at + 5];
      i.interfaceSubClass = config[at + 6];
      i.interfaceProtocol = config[at + 7];
      parsed.interfaces.push_back(i);
    } else if (type == kDescEndpoint && len >= 7 && !parsed.interfaces.empty()) {
      EndpointDescriptor e;
      e.address = config[at + 2];
      e.attributes = config[at + 3];
      e.maxPacketSize = static_cast<uint16_t>(config[at + 4] | (config[at + 5] << 8));
      e.interval = config[at + 6];
      parsed.interfaces.back().endpoints.push_back(e);
    }
    at += len;
  }
  return parsed;
}

std::string parseStringDescriptor(ByteView desc) {
  std::string out;
  if (desc.size() < 2 || desc[1] != kDescString) return out;
  // The smaller of the stated and received lengths bounds the loop, so a short read is not overrun
  // and bytes after the descriptor are ignored. An odd last byte is dropped.
  size_t end = std::min<size_t>(desc[0], desc.size());
  for (size_t i = 2; i + 1 < end; i += 2) {
    uint16_t unit = static_cast<uint16_t>(desc[i] | (desc[i + 1] << 8));
    out.push_back(unit < 0x80 ? static_cast<char>(unit) : '?');
  }
  return out;
}

}  // namespace dorv::usbipsim
