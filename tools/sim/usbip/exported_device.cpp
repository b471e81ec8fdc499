/*
 * Creates the simulated device that a device tree entry describes, handing the USB identity to the
 * class chosen by its kind. Keyboard and loopback need nothing more, while mass storage first
 * needs a usable disk image and passes it on inside a SCSI target.
 */
#include "sim/usbip/exported_device.h"

#include "base/strings.h"
#include "sim/usbip/keyboard_device.h"
#include "sim/usbip/loopback_device.h"
#include "sim/usbip/mass_storage_device.h"

namespace dorv::usbipsim {

// Names are compared as they stand, so "Keyboard" is refused, and the error quotes the text.
Result<ExportedDevice::Kind> parseDeviceKind(std::string_view text) {
  if (text == "mass-storage") return ExportedDevice::Kind::MassStorage;
  if (text == "keyboard") return ExportedDevice::Kind::Keyboard;
  if (text == "loopback") return ExportedDevice::Kind::Loopback;
  return errorf("usbip sim: unknown device kind {}", quote(text));
}

Result<std::unique_ptr<VirtualDevice>> makeDevice(const ExportedDevice& exported) {
  DeviceDescription d;
  d.idVendor = exported.idVendor;
  d.idProduct = exported.idProduct;
  d.bcdDevice = exported.bcdDevice;
  d.manufacturer = exported.manufacturer;
  d.product = exported.product;
  d.serial = exported.serial;
  switch (exported.kind) {
    case ExportedDevice::Kind::Keyboard:
      return std::unique_ptr<VirtualDevice>(new KeyboardDevice(std::move(d)));
    case ExportedDevice::Kind::Loopback:
      return std::unique_ptr<VirtualDevice>(new LoopbackDevice(std::move(d)));
    case ExportedDevice::Kind::MassStorage: {
      // Checked before opening, so the error names the device rather than an empty path.
      if (exported.diskImage.empty()) return errorf("usbip sim: device {} has no disk image", exported.busid);
      auto image = DiskImage::open(exported.diskImage, exported.diskBytes, 512);
      // The wrap adds the bus id, which the image's own error does not know.
      if (!image) return Error::wrap(fmt::format("usbip sim: device {}", exported.busid), image.error());
      ScsiIdentity id;
      // Vendor and product are replaced independently, so one can be set while the other keeps its
      // default.
      if (!exported.scsiVendor.empty()) id.vendor = exported.scsiVendor;
      if (!exported.scsiProduct.empty()) id.product = exported.scsiProduct;
      // The image moves into the target and the target into the device, which thereby owns the
      // open file.
      return std::unique_ptr<VirtualDevice>(
          new MassStorageDevice(std::move(d), ScsiTarget(std::move(*image), std::move(id))));
    }
  }
  return errorf("usbip sim: device {} has no kind", exported.busid);
}

}  // namespace dorv::usbipsim
