#pragma once

// What a host controller driver does first with a new device: read its descriptors and set
// its configuration.

#include <chrono>
#include <optional>
#include <string>

#include "sim/usbip/usb_descriptors.h"
#include "sim/usbip/usbip_client.h"

namespace dorv::usbipsim {

struct EnumeratedDevice {
  uint16_t idVendor = 0;
  uint16_t idProduct = 0;
  uint16_t bcdDevice = 0;
  uint8_t deviceClass = 0;
  std::string manufacturer;
  std::string product;
  std::string serial;
  ParsedConfiguration configuration;

  struct BulkPair {
    uint8_t in = 0;   // endpoint numbers, without the direction bit
    uint8_t out = 0;
  };
  // The bulk endpoints of a mass-storage Bulk-Only interface, when the device has one.
  std::optional<BulkPair> massStorage() const;
};

Task<Result<EnumeratedDevice>> enumerate(UsbipClient& client, std::chrono::milliseconds limit);

SetupPacket getDescriptorRequest(uint8_t type, uint8_t index, uint16_t language, uint16_t length);

}  // namespace dorv::usbipsim
