// The USB/IP baseline: the simulated loopback device driven over loopback TCP, with the
// exporter in a thread of its own as a separate usbipd would be. Every later path of the
// agent is measured against these numbers.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "rig/run_until_done.h"
#include "sim/usbip/usbipd_thread.h"

namespace dorv::usbipsim {
namespace {

using namespace std::chrono_literals;
using bench::runUntilDone;

UsbipdOptions loopbackExporter() {
  UsbipdOptions o;
  o.devices = {ExportedDevice{.busid = "1-3", .kind = ExportedDevice::Kind::Loopback, .idVendor = 0x1209,
                              .idProduct = 0x0001, .bound = true}};
  o.server.port = 0;
  return o;
}

struct Totals {
  uint64_t urbs = 0;
  std::chrono::nanoseconds latency{0};
  bool failed = false;
};

// One lane: `pairs` round trips of an OUT then an IN of `size` bytes, one after the other.
Task<void> lane(UsbipClient& c, uint32_t size, int pairs, Totals& totals) {
  Bytes payload(size, 0x5a);
  for (int i = 0; i < pairs && !totals.failed; ++i) {
    for (bool in : {false, true}) {
      UrbRequest r{.endpoint = 1, .in = in, .length = size};
      if (!in) r.out = payload;
      auto started = std::chrono::steady_clock::now();
      auto reply = co_await c.submit(std::move(r), 10s);
      totals.latency += std::chrono::steady_clock::now() - started;
      ++totals.urbs;
      if (!reply || reply->status != 0) totals.failed = true;
    }
  }
}

void BM_LoopbackOverTcp(benchmark::State& state) {
  auto size = static_cast<uint32_t>(state.range(0));
  int depth = static_cast<int>(state.range(1));
  constexpr int kPairsPerLane = 64;
  UsbipdThread exporter(loopbackExporter());
  if (exporter.port() == 0) {
    state.SkipWithError(exporter.startError().message().c_str());
    return;
  }
  asio::io_context io;
  ClientOptions options;
  auto client = runUntilDone(io, UsbipClient::import(io.get_executor(), "127.0.0.1", exporter.port(), "1-3", options));
  if (!client) {
    state.SkipWithError(client.error().message().c_str());
    return;
  }
  auto& c = **client;
  SetupPacket configure{0x00, 9, 1, 0, 0};
  (void)runUntilDone(io, c.controlOut(configure, {}, 10s));

  Totals totals;
  for (auto _ : state) {
    int finished = 0;
    for (int l = 0; l < depth; ++l) {
      asio::co_spawn(io, lane(c, size, kPairsPerLane, totals), [&](std::exception_ptr) { ++finished; });
    }
    while (finished < depth) io.run_one();
    if (totals.failed) {
      state.SkipWithError("a URB failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(totals.urbs) * size);
  state.counters["urb_latency_us"] = benchmark::Counter(
      totals.urbs ? std::chrono::duration<double, std::micro>(totals.latency).count() / totals.urbs : 0);
  state.counters["urbs_per_s"] = benchmark::Counter(static_cast<double>(totals.urbs), benchmark::Counter::kIsRate);
  c.close();
}

BENCHMARK(BM_LoopbackOverTcp)
    ->ArgNames({"bytes", "depth"})
    ->ArgsProduct({{512, 16 << 10, 64 << 10}, {1, 8}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace dorv::usbipsim

BENCHMARK_MAIN();
