#pragma once

// Entry points of the USB/IP simulator for simtool: the simulated host's usbipd service and
// the worker behind a `usbip attach`. Both block until they end; the world's state is kept by
// the caller through the callbacks.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "sim/usbip/bot_initiator.h"
#include "sim/usbip/exported_device.h"
#include "sim/usbip/usb_host.h"
#include "sim/usbip/usbip_server.h"

namespace dorv::usbipsim {

struct UsbipdOptions {
  std::vector<ExportedDevice> devices;
  ServerOptions server;  // address, port (3240 for the real service), trace, world callbacks
  // Called once listening, with the bound port.
  std::function<void(uint16_t port)> onListening;
  Context ctx = Context::background();  // the service stops when it ends
};

// Serves until `ctx` ends; an error when it cannot start.
Error serveUsbipd(UsbipdOptions options);

struct AttachedDevice {
  DeviceRecord record;
  EnumeratedDevice device;
  std::optional<DiskCapacity> capacity;  // mass storage only
  std::string inquiry;                   // SCSI vendor and product
  int attachments = 0;                   // 1 for the first attach, more after reconnects
};

struct AttachOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 3240;
  std::string busid;
  // Unix socket for block access to a mass-storage device; none when empty.
  std::string controlSocket;
  std::string traceDir;
  int reconnectTries = 3;
  std::chrono::milliseconds reconnectGap = std::chrono::milliseconds(500);  // nominal, scaled
  std::chrono::milliseconds ioLimit = std::chrono::seconds(10);
  // Asked before re-dialling after the stream dropped: true when the port was stopped.
  std::function<bool()> stopped;
  // After every successful import and enumeration (the first one prints the virtual port).
  std::function<void(const AttachedDevice&)> onAttached;
  // When the stream drops.
  std::function<void(const Error&)> onLost;
  Context ctx = Context::background();  // detach ends it
};

// Imports and serves the device until detached (`ctx` ends) or stopped. The first attach's
// failure is returned as is (kDeviceBusy, a "tcp connect" error); later, a stream that cannot
// be re-established within `reconnectTries` ends the worker with an error.
Error runAttach(AttachOptions options);
// The same on the caller's executor.
Task<Error> attachWorker(AttachOptions options);

}  // namespace dorv::usbipsim
