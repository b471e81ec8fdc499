// Throughput of an encrypted connection next to the bare AEAD it is built on. Both move the same
// 256 KiB buffer per iteration: sealed by one side, opened by the other. The connection's speed
// as a share of the bare AEAD's is reported as "of_raw_aead"; to keep that figure fair on a busy
// machine, the connection benchmark times a bare round trip beside each of its own transfers.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <ctime>

#include "e2e/handshake.h"
#include "net/memory_pipe.h"

namespace dorv::e2e {
namespace {

constexpr size_t kWriteSize = 256 * 1024;

// The machines these run on are shared, so time is this thread's CPU time (each benchmark runs
// on one thread) rather than the wall clock.
std::chrono::nanoseconds threadCpuTime() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// OpenSSL's AES-256-GCM with nothing around it: one record's worth sealed, then opened.
class BareAead {
 public:
  BareAead() : key_(32, 0x42), plain_(kWriteSize, 0x5a), sealed_(kWriteSize), opened_(kWriteSize) {
    EVP_EncryptInit_ex(enc_, EVP_aes_256_gcm(), nullptr, key_.data(), nullptr);
    EVP_DecryptInit_ex(dec_, EVP_aes_256_gcm(), nullptr, key_.data(), nullptr);
  }
  ~BareAead() {
    EVP_CIPHER_CTX_free(enc_);
    EVP_CIPHER_CTX_free(dec_);
  }
  BareAead(const BareAead&) = delete;
  BareAead& operator=(const BareAead&) = delete;

  bool roundTrip() {
    ++iv_[11];
    int len = 0;
    EVP_EncryptInit_ex(enc_, nullptr, nullptr, nullptr, iv_);
    EVP_EncryptUpdate(enc_, nullptr, &len, aad_, sizeof aad_);
    EVP_EncryptUpdate(enc_, sealed_.data(), &len, plain_.data(), kWriteSize);
    EVP_EncryptFinal_ex(enc_, sealed_.data() + len, &len);
    EVP_CIPHER_CTX_ctrl(enc_, EVP_CTRL_GCM_GET_TAG, sizeof tag_, tag_);

    EVP_DecryptInit_ex(dec_, nullptr, nullptr, nullptr, iv_);
    EVP_DecryptUpdate(dec_, nullptr, &len, aad_, sizeof aad_);
    EVP_DecryptUpdate(dec_, opened_.data(), &len, sealed_.data(), kWriteSize);
    EVP_CIPHER_CTX_ctrl(dec_, EVP_CTRL_GCM_SET_TAG, sizeof tag_, tag_);
    bool ok = EVP_DecryptFinal_ex(dec_, opened_.data() + len, &len) == 1;
    benchmark::DoNotOptimize(opened_.data());
    return ok;
  }

 private:
  EVP_CIPHER_CTX* enc_ = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec_ = EVP_CIPHER_CTX_new();
  Bytes key_, plain_, sealed_, opened_;
  uint8_t iv_[12] = {};
  uint8_t aad_[4] = {0, 4, 0, 16};
  uint8_t tag_[16] = {};
};

void setBytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kWriteSize));
}

void RawAesGcm(benchmark::State& state) {
  BareAead aead;
  for (auto _ : state) {
    if (!aead.roundTrip()) {
      state.SkipWithError("a record did not open");
      break;
    }
  }
  setBytes(state);
}
BENCHMARK(RawAesGcm);

Task<void> pumpThroughConns(asio::any_io_executor ex, benchmark::State& state) {
  auto [a, b] = net::memoryPipe(ex);
  auto importerKey = newPrivateKey();
  auto exporterKey = newPrivateKey();
  using namespace asio::experimental::awaitable_operators;
  auto [importer, exporter] = co_await (
      handshake(std::move(a), importerKey, hexEncode(keyPairOf(exporterKey)->pub), "bench",
                Role::initiator) &&
      handshake(std::move(b), exporterKey, hexEncode(keyPairOf(importerKey)->pub), "bench",
                Role::responder));
  if (!importer || !exporter) {
    state.SkipWithError("handshake failed");
    co_return;
  }
  Bytes plain(kWriteSize, 0x5a), got(kWriteSize);
  BareAead bare;
  std::chrono::nanoseconds connTime{}, bareTime{};
  for (auto _ : state) {
    auto t0 = threadCpuTime();
    if (co_await (*importer)->write(plain) || co_await net::readFull(**exporter, got)) {
      state.SkipWithError("transfer failed");
      co_return;
    }
    auto t1 = threadCpuTime();
    state.PauseTiming();
    auto t2 = threadCpuTime();
    bare.roundTrip();
    auto t3 = threadCpuTime();
    state.ResumeTiming();
    connTime += t1 - t0;
    bareTime += t3 - t2;
  }
  state.counters["of_raw_aead"] =
      static_cast<double>(bareTime.count()) / static_cast<double>(connTime.count());
}

void ConnOverMemoryPipe(benchmark::State& state) {
  asio::io_context io;
  asio::co_spawn(io, pumpThroughConns(io.get_executor(), state), asio::detached);
  io.run();
  setBytes(state);
}
BENCHMARK(ConnOverMemoryPipe);

// The same bytes through the in-memory pipe alone: what the connection pays besides the AEAD.
Task<void> pumpThroughPipe(asio::any_io_executor ex, benchmark::State& state) {
  auto [a, b] = net::memoryPipe(ex);
  Bytes record(kRecordHeaderSize + kWriteSize + Aead::kTagSize, 0x5a), got(record.size());
  for (auto _ : state) {
    if (co_await a->write(record) || co_await net::readFull(*b, got)) {
      state.SkipWithError("transfer failed");
      co_return;
    }
  }
}

void MemoryPipeAlone(benchmark::State& state) {
  asio::io_context io;
  asio::co_spawn(io, pumpThroughPipe(io.get_executor(), state), asio::detached);
  io.run();
  setBytes(state);
}
BENCHMARK(MemoryPipeAlone);

}  // namespace
}  // namespace dorv::e2e

BENCHMARK_MAIN();
