#pragma once

// USB descriptors of the simulated devices, built from small records into the exact byte
// layout a host reads with GET_DESCRIPTOR.

#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes.h"

namespace dorv::usbipsim {

inline constexpr uint8_t kDescDevice = 1;
inline constexpr uint8_t kDescConfiguration = 2;
inline constexpr uint8_t kDescString = 3;
inline constexpr uint8_t kDescInterface = 4;
inline constexpr uint8_t kDescEndpoint = 5;
inline constexpr uint8_t kDescHid = 0x21;
inline constexpr uint8_t kDescHidReport = 0x22;

inline constexpr uint8_t kEpBulk = 2;
inline constexpr uint8_t kEpInterrupt = 3;
inline constexpr uint8_t kEpDirIn = 0x80;

inline constexpr uint16_t kLangEnglishUs = 0x0409;

// Standard requests (bRequest).
inline constexpr uint8_t kGetStatus = 0;
inline constexpr uint8_t kClearFeature = 1;
inline constexpr uint8_t kSetFeature = 3;
inline constexpr uint8_t kSetAddress = 5;
inline constexpr uint8_t kGetDescriptor = 6;
inline constexpr uint8_t kGetConfiguration = 8;
inline constexpr uint8_t kSetConfiguration = 9;
inline constexpr uint8_t kGetInterface = 10;
inline constexpr uint8_t kSetInterface = 11;

struct EndpointDescriptor {
  uint8_t address = 0;  // number | 0x80 for IN
  uint8_t attributes = kEpBulk;
  uint16_t maxPacketSize = 512;
  uint8_t interval = 0;
};

struct InterfaceDescriptor {
  uint8_t number = 0;
  uint8_t interfaceClass = 0;
  uint8_t interfaceSubClass = 0;
  uint8_t interfaceProtocol = 0;
  // Class descriptors placed between the interface and its endpoints (a HID descriptor).
  Bytes classDescriptors;
  std::vector<EndpointDescriptor> endpoints;
};

// Everything a device says about itself; string indexes 1, 2, 3 are manufacturer, product and
// serial number when those texts are not empty.
struct DeviceDescription {
  uint16_t idVendor = 0;
  uint16_t idProduct = 0;
  uint16_t bcdDevice = 0x0100;
  uint8_t deviceClass = 0;  // 0: the class is given per interface
  uint8_t deviceSubClass = 0;
  uint8_t deviceProtocol = 0;
  uint8_t maxPacketSize0 = 64;
  std::string manufacturer;
  std::string product;
  std::string serial;
  uint8_t configAttributes = 0x80;  // bus powered
  uint8_t maxPowerUnits = 50;       // 100 mA in 2 mA units
  std::vector<InterfaceDescriptor> interfaces;
};

inline constexpr uint8_t kStringManufacturer = 1;
inline constexpr uint8_t kStringProduct = 2;
inline constexpr uint8_t kStringSerial = 3;

Bytes deviceDescriptor(const DeviceDescription& d);
// The configuration descriptor with its interfaces, class descriptors and endpoints.
Bytes configurationDescriptor(const DeviceDescription& d);
// String descriptor `index` (0: the language list); empty when the device has no such string.
Bytes stringDescriptor(const DeviceDescription& d, uint8_t index);

// Decoding for the host side.
struct ParsedEndpoint {
  uint8_t interfaceNumber = 0;
  EndpointDescriptor endpoint;
};
struct ParsedConfiguration {
  uint8_t configurationValue = 0;
  std::vector<InterfaceDescriptor> interfaces;  // endpoints filled, class descriptors not kept
};
// Walks a configuration descriptor; malformed lengths stop the walk with what was read so far.
ParsedConfiguration parseConfiguration(ByteView config);
// The UTF-16LE text of a string descriptor as UTF-8 (non-ASCII characters become '?').
std::string parseStringDescriptor(ByteView desc);

}  // namespace dorv::usbipsim
