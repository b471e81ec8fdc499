#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>

#include "base/crypto.h"
#include "base/timing.h"
#include "sim/usbip/block_control.h"
#include "sim_exporter.h"

namespace dorv::usbipsim {
namespace {

using namespace std::chrono_literals;
using testing::SimExporter;

// An attach worker in its own thread, as simtool forks one per attached port.
class Attacher {
 public:
  Attacher(uint16_t port, std::string busid, std::string socketPath) {
    o_.port = port;
    o_.busid = std::move(busid);
    o_.controlSocket = std::move(socketPath);
    o_.ioLimit = 3s;
    o_.reconnectGap = 500ms;
    o_.ctx = ctx_;
    o_.stopped = [this] { return stopped.load(); };
    o_.onAttached = [this](const AttachedDevice& d) {
      std::lock_guard lock(mu_);
      attached_.push_back(d);
      cv_.notify_all();
    };
  }
  ~Attacher() { detach(); }

  void start() {
    thread_ = std::thread([this] {
      Error r = runAttach(o_);
      std::lock_guard lock(mu_);
      result_ = r;
      finished_ = true;
      cv_.notify_all();
    });
  }
  // Waits for the n-th successful attach.
  std::optional<AttachedDevice> waitAttached(size_t n) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, 10s, [&] { return attached_.size() >= n || finished_; })) return std::nullopt;
    return attached_.size() >= n ? std::optional(attached_[n - 1]) : std::nullopt;
  }
  Error join() {
    if (thread_.joinable()) thread_.join();
    return result_;
  }
  // Cancels the worker and waits for it; its outcome stays for join().
  void detach() {
    ctx_.cancel();
    if (thread_.joinable()) thread_.join();
  }
  AttachOptions& options() { return o_; }

  std::atomic<bool> stopped{false};

 private:
  AttachOptions o_;
  Context ctx_ = Context::background().withCancel();
  std::thread thread_;
  Error result_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<AttachedDevice> attached_;
  bool finished_ = false;
};

Bytes pattern(size_t n, uint64_t seed) {
  Bytes out(n);
  uint64_t x = seed;
  for (size_t i = 0; i + 8 <= n; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(&out[i], &x, 8);
  }
  return out;
}

// One block of the exporter's image file, as the device holds it.
Bytes imageBlock(const std::string& image, uint64_t lba) {
  std::ifstream in(image, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(lba * 512));
  Bytes block(512);
  in.read(reinterpret_cast<char*>(block.data()), 512);
  return block;
}

class AttachChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::testDir("usbipsim-chain-");
    timing::setScale(5);  // re-dial gaps of 100 ms
  }
  void TearDown() override {
    worker_.reset();
    exporter_.reset();
    timing::setScale(1);
    std::filesystem::remove_all(dir_);
  }
  std::string socketPath() const { return (dir_ / "port1.sock").string(); }

  // An exporter whose 1-1 a worker has attached, its block socket at socketPath().
  void attachOne() {
    exporter_.emplace(dir_);
    worker_.emplace(exporter_->port(), "1-1", socketPath());
    worker_->start();
    ASSERT_TRUE(worker_->waitAttached(1));
  }

  std::filesystem::path dir_;
  std::optional<SimExporter> exporter_;
  std::optional<Attacher> worker_;
};

TEST_F(AttachChainTest, Copies64MiBThroughTheMassStorageDevice) {
  SimExporter exporter(dir_);
  ASSERT_NE(exporter.port(), 0);
  Attacher worker(exporter.port(), "1-1", socketPath());
  worker.start();
  auto attached = worker.waitAttached(1);
  ASSERT_TRUE(attached);
  ASSERT_TRUE(attached->capacity);
  EXPECT_EQ(attached->capacity->blocks, (80ull << 20) / 512);
  EXPECT_EQ(attached->device.idVendor, 0x0781);
  EXPECT_EQ(attached->inquiry, "DORV Sim Disk");

  auto client = BlockClient::connect(socketPath(), 10s);
  ASSERT_TRUE(client) << client.error().message();
  auto info = client->info();
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->blockSize, 512u);

  constexpr size_t kTotal = 64u << 20;
  constexpr size_t kChunk = 4u << 20;
  constexpr uint64_t kFirstLba = 2048;
  Bytes file = pattern(kTotal, 0x9e3779b97f4a7c15ull);
  auto want = sha256Hex(file);
  for (size_t at = 0; at < kTotal; at += kChunk) {
    auto err = client->write(kFirstLba + at / 512, ByteView(file).subspan(at, kChunk), 512);
    ASSERT_FALSE(err) << err.message();
  }
  ASSERT_FALSE(client->sync());

  Sha256 readBack;
  for (size_t at = 0; at < kTotal; at += kChunk) {
    auto data = client->read(kFirstLba + at / 512, kChunk / 512);
    ASSERT_TRUE(data) << data.error().message();
    ASSERT_EQ(data->size(), kChunk);
    readBack.update(*data);
  }
  EXPECT_EQ(hexEncode(readBack.finish()), want);

  // The writes reached the image file itself.
  std::ifstream image(exporter.image(), std::ios::binary);
  image.seekg(static_cast<std::streamoff>(kFirstLba * 512));
  Bytes onDisk(kTotal);
  image.read(reinterpret_cast<char*>(onDisk.data()), static_cast<std::streamsize>(kTotal));
  EXPECT_EQ(sha256Hex(onDisk), want);

  // Requests outside the disk fail cleanly and leave the device usable.
  auto past = client->read(info->blocks - 1, 2);
  ASSERT_FALSE(past);
  EXPECT_NE(past.error().message().find("sense key 0x5"), std::string::npos) << past.error().message();
  auto first = client->read(kFirstLba, 1);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, Bytes(file.begin(), file.begin() + 512));
  worker.detach();
  EXPECT_FALSE(worker.join());
}

// A control request still moving blocks when the port is detached: the worker ends at once,
// and the request fails instead of touching the disk of the ended attach.
TEST_F(AttachChainTest, DetachDuringABlockRequestEndsTheWorker) {
  ASSERT_NO_FATAL_FAILURE(attachOne());
  auto client = BlockClient::connect(socketPath(), 10s);
  ASSERT_TRUE(client);

  std::promise<Result<Bytes>> reading;
  std::thread reader([&] { reading.set_value(client->read(0, kMaxControlTransfer / 512)); });
  std::this_thread::sleep_for(30ms);
  worker_->detach();
  EXPECT_FALSE(worker_->join());
  auto read = reading.get_future().get();
  reader.join();
  if (read) {
    EXPECT_EQ(read->size(), kMaxControlTransfer);  // it may have been quicker
  }
}

// Writes wait in the importer's cache: a reader sees them at once, the device only after a
// sync, which a second client may send while the writer stays connected.
TEST_F(AttachChainTest, WritesReachTheDeviceOnlyWhenSynced) {
  ASSERT_NO_FATAL_FAILURE(attachOne());
  auto writer = BlockClient::connect(socketPath(), 10s);
  ASSERT_TRUE(writer);
  Bytes blocks = pattern(3 * 512, 11);
  ASSERT_FALSE(writer->write(100, blocks, 512));
  auto back = writer->read(99, 5);
  ASSERT_TRUE(back);
  EXPECT_EQ(Bytes(back->begin() + 512, back->begin() + 4 * 512), blocks);
  EXPECT_EQ(imageBlock(exporter_->image(), 101), Bytes(512, 0));

  auto flusher = BlockClient::connect(socketPath(), 10s);
  ASSERT_TRUE(flusher);
  ASSERT_FALSE(flusher->sync());
  EXPECT_EQ(imageBlock(exporter_->image(), 101), Bytes(blocks.begin() + 512, blocks.begin() + 1024));

  auto info = writer->info();
  ASSERT_TRUE(info);
  auto past = writer->write(info->blocks - 1, pattern(1024, 3), 512);
  ASSERT_TRUE(past);
  EXPECT_EQ(past.message(), "write past the end of the disk");
}

TEST_F(AttachChainTest, ADetachWithoutASyncLosesTheCachedWrites) {
  ASSERT_NO_FATAL_FAILURE(attachOne());
  auto client = BlockClient::connect(socketPath(), 10s);
  ASSERT_TRUE(client);
  ASSERT_FALSE(client->write(7, pattern(512, 5), 512));
  worker_->detach();
  EXPECT_FALSE(worker_->join());
  EXPECT_EQ(imageBlock(exporter_->image(), 7), Bytes(512, 0));
}

TEST_F(AttachChainTest, ReconnectsWhenTheStreamDropsUntilStopped) {
  ASSERT_NO_FATAL_FAILURE(attachOne());
  Bytes before = pattern(512, 8);
  {
    auto client = BlockClient::connect(socketPath(), 10s);
    ASSERT_TRUE(client);
    ASSERT_FALSE(client->write(20, before, 512));
  }

  exporter_->dropClients = true;
  std::this_thread::sleep_for(50ms);
  exporter_->dropClients = false;
  auto second = worker_->waitAttached(2);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->attachments, 2);
  auto client = BlockClient::connect(socketPath(), 10s);
  ASSERT_TRUE(client);
  Bytes block = pattern(512, 7);
  ASSERT_FALSE(client->write(10, block, 512));
  auto back = client->read(10, 1);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, block);
  // The cache outlived the dropped stream: what was written before it reaches the device now.
  ASSERT_FALSE(client->sync());
  EXPECT_EQ(imageBlock(exporter_->image(), 20), before);

  // A stopped port is not re-dialled: the worker ends on its own.
  worker_->stopped = true;
  exporter_->dropClients = true;
  EXPECT_FALSE(worker_->join());
}

TEST_F(AttachChainTest, FirstAttachFailuresAreReturned) {
  SimExporter exporter(dir_);
  Attacher holder(exporter.port(), "1-3", "");
  holder.start();
  ASSERT_TRUE(holder.waitAttached(1));

  Attacher busy(exporter.port(), "1-3", "");
  busy.start();
  EXPECT_TRUE(busy.join().is(kDeviceBusy));

  Attacher unknown(exporter.port(), "7-7", "");
  unknown.start();
  EXPECT_TRUE(unknown.join().is(kImportRefused));

  // A port nothing listens on: take one from a server that then went away.
  uint16_t closedPort = 0;
  {
    SimExporter gone(dir_ / "gone");
    closedPort = gone.port();
  }
  Attacher refused(closedPort, "1-1", "");
  refused.start();
  Error err = refused.join();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("tcp connect", 0), 0u) << err.message();
}

}  // namespace
}  // namespace dorv::usbipsim
