#pragma once

// The exporting computer of the chain tests: the simulated usbipd on 127.0.0.1:0 in a thread
// of its own, serving a flash drive (1-1) and a loopback device (1-3).

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "sim/usbip/usbipd_thread.h"

namespace dorv::usbipsim::testing {

class SimExporter {
 public:
  explicit SimExporter(std::filesystem::path dir, uint64_t diskBytes = 80ull << 20) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
    ExportedDevice disk{.busid = "1-1", .kind = ExportedDevice::Kind::MassStorage, .idVendor = 0x0781,
                        .idProduct = 0x5567, .product = "Cruzer Blade", .bound = true};
    disk.diskImage = image();
    disk.diskBytes = diskBytes;
    ExportedDevice loopback{.busid = "1-3", .kind = ExportedDevice::Kind::Loopback, .idVendor = 0x1209,
                            .idProduct = 0x0001, .product = "Loopback", .bound = true};
    UsbipdOptions o;
    o.devices = {disk, loopback};
    o.server.port = 0;
    o.server.keepClientPoll = std::chrono::milliseconds(10);
    o.server.keepClient = [this](const std::string&) { return !dropClients.load(); };
    service_ = std::make_unique<UsbipdThread>(std::move(o));
  }

  uint16_t port() const { return service_->port(); }
  const Error& startError() const { return service_->startError(); }
  std::string image() const { return (dir_ / "disk.img").string(); }
  // Set to make the service drop its clients (as `usbipd detach` does).
  std::atomic<bool> dropClients{false};

 private:
  std::filesystem::path dir_;
  std::unique_ptr<UsbipdThread> service_;  // last: stopped before the rest goes
};

inline std::filesystem::path testDir(const char* prefix) {
  auto dir = std::filesystem::temp_directory_path() /
             (std::string(prefix) + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace dorv::usbipsim::testing
