/*
 * Builds a virtual device from its specification: the USB identity is copied into a description,
 * then the kind selects the class that takes it over. Mass storage also opens its disk image, the
 * step here that can fail on the file system.
 */
#include "sim/usbip/device_spec.h"

#include "base/strings.h"
#include "sim/usbip/keyboard_device.h"
#include "sim/usbip/loopback_device.h"
#include "sim/usbip/mass_storage_device.h"

namespace dorv::usbipsim {

// The match is exact and case-sensitive; other text, including an empty one, is an error.
Result<DeviceSpec::Kind> parseDeviceKind(std::string_view text) {
  if (text == "mass-storage") return DeviceSpec::Kind::MassStorage;
  if (text == "keyboard") return DeviceSpec::Kind::Keyboard;
  if (text == "loopback") return DeviceSpec::Kind::Loopback;
  return errorf("usbip sim: unknown device kind {}", quote(text));
}

Result<std::unique_ptr<VirtualDevice>> makeDevice(const DeviceSpec& spec) {
  DeviceDescription d;
  d.idVendor = spec.idVendor;
  d.idProduct = spec.idProduct;
  d.bcdDevice = spec.bcdDevice;
  d.manufacturer = spec.manufacturer;
  d.product = spec.product;
  d.serial = spec.serial;
  switch (spec.kind) {
    case DeviceSpec::Kind::Keyboard:
      return std::unique_ptr<VirtualDevice>(new KeyboardDevice(std::move(d)));
    case DeviceSpec::Kind::Loopback:
      return std::unique_ptr<VirtualDevice>(new LoopbackDevice(std::move(d)));
    case DeviceSpec::Kind::MassStorage: {
      if (spec.diskImage.empty()) return errorf("usbip sim: device {} has no disk image", spec.busid);
      // The image uses 512-byte blocks, and spec.diskBytes matters only if the file has to be
      // created.
      auto image = DiskImage::open(spec.diskImage, spec.diskBytes, 512);
      if (!image) return Error::wrap(fmt::format("usbip sim: device {}", spec.busid), image.error());
      ScsiIdentity id;
      // An empty text keeps the default that ScsiIdentity brings.
      if (!spec.scsiVendor.empty()) id.vendor = spec.scsiVendor;
      if (!spec.scsiProduct.empty()) id.product = spec.scsiProduct;
      return std::unique_ptr<VirtualDevice>(
          new MassStorageDevice(std::move(d), ScsiTarget(std::move(*image), std::move(id))));
    }
  }
  // Reached only when kind holds a value outside the enumerators.
  return errorf("usbip sim: device {} has no kind", spec.busid);
}

}  // namespace dorv::usbipsim
