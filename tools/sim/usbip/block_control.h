#pragma once

// A small local control socket through which tests and tools read and write blocks of an
// imported mass-storage device, so a file can be copied through the whole USB/IP chain.
//
// One request per line, answered with "ok ..." or "err <text>":
//   info                  -> ok <blocks> <block size>
//   read <lba> <blocks>   -> ok <bytes>, then the bytes
//   write <lba> <blocks>  (followed by blocks x block size bytes) -> ok
//   sync                  -> ok
// Writes land in the importer's write-back cache and reach the device only on "sync" (which
// the simulated volume flush sends); reads see the cache. Clients are served side by side,
// their requests one at a time, which keeps the device's commands in order.

#include <chrono>
#include <memory>
#include <string>

#include "sim/usbip/bot_initiator.h"
#include "sim/usbip/socket_io.h"

namespace dorv::usbipsim {

// Largest read or write one request may move.
inline constexpr uint64_t kMaxControlTransfer = 32u << 20;

class BlockControl {
 public:
  // Listens on the Unix socket `path` (a stale socket file there is replaced).
  static Result<std::unique_ptr<BlockControl>> listen(asio::any_io_executor ex, const std::string& path,
                                                      std::chrono::milliseconds ioLimit);
  ~BlockControl();

  // The disk requests go to; null while the device is not connected. A request under way
  // keeps the disk it started on alive until it ends.
  void setDisk(std::shared_ptr<BotInitiator> disk, DiskCapacity capacity);
  // Closes the listening socket and the client being served, so the executor can run dry.
  void stop();

  struct State;

 private:
  explicit BlockControl(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// The blocking client side, for tests and command-line tools.
class BlockClient {
 public:
  static Result<BlockClient> connect(const std::string& path, std::chrono::milliseconds limit);
  BlockClient(BlockClient&& other) noexcept;
  BlockClient& operator=(BlockClient&&) = delete;
  ~BlockClient();

  Result<DiskCapacity> info();
  Result<Bytes> read(uint64_t lba, uint32_t blocks);
  Error write(uint64_t lba, ByteView data, uint32_t blockSize);
  Error sync();

 private:
  explicit BlockClient(int fd) : fd_(fd) {}
  Result<std::string> request(const std::string& line, ByteView payload);
  Error readExact(uint8_t* p, size_t n);
  Error sendAll(ByteView data);

  int fd_ = -1;
};

}  // namespace dorv::usbipsim
