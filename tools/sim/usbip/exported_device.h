#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"
#include "sim/usbip/virtual_device.h"

namespace dorv::usbipsim {

// A simulated device as the world's device tree describes it; simtool fills one per exported
// device and the server builds the device from it.
struct ExportedDevice {
  enum class Kind { MassStorage, Keyboard, Loopback };

  std::string busid;  // "1-3"
  Kind kind = Kind::Loopback;
  uint16_t idVendor = 0;
  uint16_t idProduct = 0;
  uint16_t bcdDevice = 0x0100;
  std::string manufacturer;
  std::string product;
  std::string serial;
  bool bound = false;  // bound in usbipd; only bound devices are listed and imported

  // Mass storage: the image file (created sparse with `diskBytes` when missing) and the SCSI
  // inquiry texts.
  std::string diskImage;
  uint64_t diskBytes = 64ull << 20;
  std::string scsiVendor;
  std::string scsiProduct;
};

// "mass-storage", "keyboard", "loopback".
Result<ExportedDevice::Kind> parseDeviceKind(std::string_view text);

Result<std::unique_ptr<VirtualDevice>> makeDevice(const ExportedDevice& exported);

}  // namespace dorv::usbipsim
