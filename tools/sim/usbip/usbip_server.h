#pragma once

// The simulated usbipd: serves virtual devices over USB/IP. It lists bound devices, answers
// imports (0 with the device record when bound and free, 2 when a client holds the device,
// 1 otherwise) and then serves the importer's URBs until it goes. All methods run on the
// server's executor, which must be single-threaded (an io_context run by one thread).

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "base/result.h"
#include "sim/usbip/exported_device.h"

namespace dorv::usbipsim {

using namespace std::chrono_literals;

struct ServerOptions {
  std::string address = "127.0.0.1";
  uint16_t port = 3240;
  // Per-connection URB traces go here when set.
  std::string traceDir;
  // Asked at every list and import; without it ExportedDevice::bound decides.
  std::function<bool(const std::string& busid)> isBound;
  // Asked at every import of a free device; true answers "busy", as usbipd-win does while it
  // still lets go of a previous client.
  std::function<bool(const std::string& busid)> stillBusy;
  // Told when a device gets a client (its IP address) or loses it (empty).
  std::function<void(const std::string& busid, const std::string& client)> onClient;
  // Polled while a client holds a device; false drops that client (usbipd detach).
  std::function<bool(const std::string& busid)> keepClient;
  std::chrono::milliseconds keepClientPoll = 250ms;
  // Time allowed for a new connection's request and for every write.
  std::chrono::milliseconds ioLimit = 10s;
};

class UsbipServer {
 public:
  // Builds the devices and starts listening; fails when a device cannot be made or the address
  // cannot be bound.
  static Result<std::unique_ptr<UsbipServer>> start(boost::asio::any_io_executor ex,
                                                    std::vector<ExportedDevice> devices,
                                                    ServerOptions options);
  ~UsbipServer();  // stops

  uint16_t port() const;
  // Stops listening and drops every client.
  void stop();
  // Drops the client of `busid`, if any.
  void detach(const std::string& busid);
  // The client address holding `busid`, empty when none.
  std::string clientOf(const std::string& busid) const;
  VirtualDevice* device(const std::string& busid);
  size_t openConnections() const;

  struct State;

 private:
  explicit UsbipServer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace dorv::usbipsim
