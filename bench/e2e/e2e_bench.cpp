// Throughput of an encrypted connection next to the bare AEAD it is built on. Both move the same
// 256 KiB buffer per iteration: sealed by one side, opened by the other. The Conn's share of the
// bare AEAD's speed is reported as "of_raw_aead".

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>
#include <ctime>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "e2e/handshake.h"
#include "net/memory_pipe.h"

namespace dorv::e2e {
namespace {

constexpr size_t kWriteSize = 256 * 1024;
double rawAeadBytesPerSecond = 0;

// The machines these run on are shared, so speeds are taken from this thread's CPU time (each
// benchmark runs on one thread) rather than from the wall clock.
struct Clock {
  using duration = std::chrono::nanoseconds;
  static duration now() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  }
};

// Sets the byte rate and returns it in bytes per second of the timed loop.
double setThroughput(benchmark::State& state, Clock::duration loop) {
  auto bytes = static_cast<double>(state.iterations() * kWriteSize);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  return bytes / std::chrono::duration<double>(loop).count();
}

void RawAesGcm(benchmark::State& state) {
  Bytes key(32, 0x42), plain(kWriteSize, 0x5a), sealed(kWriteSize + 16), opened(kWriteSize);
  uint8_t iv[12] = {}, aad[4] = {0, 4, 0, 16}, tag[16];
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(enc, EVP_aes_256_gcm(), nullptr, key.data(), nullptr);
  EVP_DecryptInit_ex(dec, EVP_aes_256_gcm(), nullptr, key.data(), nullptr);
  int len = 0;
  bool ok = true;
  auto start = Clock::now();
  for (auto _ : state) {
    ++iv[11];
    EVP_EncryptInit_ex(enc, nullptr, nullptr, nullptr, iv);
    EVP_EncryptUpdate(enc, nullptr, &len, aad, sizeof aad);
    EVP_EncryptUpdate(enc, sealed.data(), &len, plain.data(), kWriteSize);
    EVP_EncryptFinal_ex(enc, sealed.data() + len, &len);
    EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_GCM_GET_TAG, 16, tag);

    EVP_DecryptInit_ex(dec, nullptr, nullptr, nullptr, iv);
    EVP_DecryptUpdate(dec, nullptr, &len, aad, sizeof aad);
    EVP_DecryptUpdate(dec, opened.data(), &len, sealed.data(), kWriteSize);
    EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_GCM_SET_TAG, 16, tag);
    ok = ok && EVP_DecryptFinal_ex(dec, opened.data() + len, &len) == 1;
    benchmark::DoNotOptimize(opened.data());
  }
  auto loop = Clock::now() - start;
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(dec);
  if (!ok) state.SkipWithError("a record did not open");
  rawAeadBytesPerSecond = setThroughput(state, loop);
}
BENCHMARK(RawAesGcm);

Task<void> pumpThroughConns(asio::any_io_executor ex, benchmark::State& state,
                            Clock::duration& loop) {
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
  auto start = Clock::now();
  for (auto _ : state) {
    if (co_await (*importer)->write(plain) || co_await net::readFull(**exporter, got)) {
      state.SkipWithError("transfer failed");
      break;
    }
  }
  loop = Clock::now() - start;
}

void ConnOverMemoryPipe(benchmark::State& state) {
  asio::io_context io;
  Clock::duration loop{};
  asio::co_spawn(io, pumpThroughConns(io.get_executor(), state, loop), asio::detached);
  io.run();
  auto rate = setThroughput(state, loop);
  if (rawAeadBytesPerSecond > 0) state.counters["of_raw_aead"] = rate / rawAeadBytesPerSecond;
}
BENCHMARK(ConnOverMemoryPipe);

}  // namespace
}  // namespace dorv::e2e

BENCHMARK_MAIN();
