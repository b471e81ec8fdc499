#pragma once

// The importing end of USB/IP: dials a server, imports a bus id and submits URBs, many at a
// time. Runs on one single-threaded executor, like the server.

#include <map>
#include <memory>
#include <string>

#include "base/async.h"
#include "base/result.h"
#include "sim/usbip/urb_checks.h"
#include "sim/usbip/socket_io.h"

namespace dorv::usbipsim {

// Import refusals, by identity.
extern const Error kDeviceBusy;         // "Device busy (exported)"
extern const Error kImportRefused;      // "import refused"

struct UrbRequest {
  uint8_t endpoint = 0;
  bool in = false;
  uint32_t length = 0;  // IN: buffer size; OUT: taken from `out` when 0
  SetupPacket setup;
  Bytes out;
};

struct UrbReply {
  uint32_t seqnum = 0;
  int32_t status = kStatusOk;
  Bytes data;              // IN data
  uint32_t actualLength = 0;
};

struct ClientOptions {
  std::chrono::milliseconds ioLimit = std::chrono::seconds(10);
  std::string traceDir;
};

class UsbipClient {
 public:
  ~UsbipClient();

  // Dials and imports `busid`: kDeviceBusy or kImportRefused (status in sysCode) when the
  // server says no; dial and read errors as they are.
  static Task<Result<std::unique_ptr<UsbipClient>>> import(asio::any_io_executor ex, const std::string& host,
                                                           uint16_t port, const std::string& busid,
                                                           const ClientOptions& options);
  // Asks for the server's device list.
  static Task<Result<std::vector<DeviceRecord>>> listDevices(asio::any_io_executor ex, const std::string& host,
                                                             uint16_t port, const ClientOptions& options);

  const DeviceRecord& device() const;

  // Submits one URB and waits for its reply (or until `limit`). The seqnum is chosen here and
  // given to `onSeqnum` before the wait, so a caller can unlink the URB.
  Task<Result<UrbReply>> submit(UrbRequest request, std::chrono::milliseconds limit,
                                std::function<void(uint32_t)> onSeqnum);
  Task<Result<UrbReply>> submit(UrbRequest request, std::chrono::milliseconds limit) {
    return submit(std::move(request), limit, nullptr);
  }
  // Unlinks a waiting URB: returns the server's RET_UNLINK status (kStatusUnlinked when the URB
  // was still waiting; the URB's own wait then ends with that status).
  Task<Result<int32_t>> unlink(uint32_t seqnum, std::chrono::milliseconds limit);

  // Control transfers on endpoint 0; a URB status other than 0 is an error.
  Task<Result<Bytes>> controlIn(SetupPacket setup, std::chrono::milliseconds limit);
  Task<Error> controlOut(SetupPacket setup, Bytes data, std::chrono::milliseconds limit);

  // Ends when the stream ends (for any reason); returns why.
  Task<Error> waitClosed();
  bool closed() const;
  void close();

  struct State;

 private:
  explicit UsbipClient(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// Error for a URB that completed with a non-zero status.
Error urbStatusError(int32_t status);

}  // namespace dorv::usbipsim
