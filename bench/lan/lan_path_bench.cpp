// The LAN path (TLS and E2E, the agent's own pieces) next to a direct connection to the
// simulated usbipd, next to the session carried by the coordination server's stream (E2E
// inside the server's WebSocket streams, one hop more), and next to the same USB/IP stream
// carried by a pair of stunnel processes, all driving the simulated loopback device; beside
// them the LAN path's two hops as plain TCP pipes, the floor that shows what the security
// layers cost. One run, the paths interleaved round by round so that whatever else the machine
// does falls on all of them alike.
//
// Targets: the LAN path at queue depth 8 at least the stunnel pair's throughput and at least
// half the direct one, at depth 1 a median added latency per request under 60 µs; the server's
// stream at depth 8 at least 0.8 of the LAN path's throughput, its added latency at depth 1
// under 1.2 times the LAN path's. Exits 1 when one is missed.
//
//   bench_lan_path [rounds]

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "lan_rig.h"
#include "plain_pipes.h"
#include "server_rig.h"
#include "stunnel_pair.h"
#include "rig/run_until_done.h"
#include "sim/usbip/usbip_client.h"
#include "sim/usbip/usbipd_thread.h"

namespace dorv::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using usbipsim::UsbipClient;

constexpr uint32_t kBulkSize = 64 << 10;
constexpr int kDepth = 8;
constexpr int kPairsPerLane = 16;  // 8 lanes × 16 × (OUT + IN) × 64 KiB = 16 MiB per round
constexpr uint32_t kSmallSize = 512;
constexpr int kSmallUrbs = 400;

struct Path {
  std::string name;
  std::string busid;
  uint16_t port = 0;
  std::unique_ptr<UsbipClient> client;
  std::vector<double> mibPerSecond;  // one per round
  std::vector<double> latencyMicros;  // one per small URB
};

// OUT then IN of `size` bytes, `pairs` times; each URB's latency goes to `latencies`.
Task<bool> lane(UsbipClient& c, uint32_t size, int pairs, std::vector<double>* latencies) {
  Bytes payload(size, 0x5a);
  for (int i = 0; i < pairs; ++i) {
    for (bool in : {false, true}) {
      usbipsim::UrbRequest r{.endpoint = 1, .in = in, .length = size};
      if (!in) r.out = payload;
      const auto started = Clock::now();
      auto reply = co_await c.submit(std::move(r), 10s);
      if (latencies) latencies->push_back(std::chrono::duration<double, std::micro>(Clock::now() - started).count());
      if (!reply || reply->status != 0) co_return false;
    }
  }
  co_return true;
}

bool throughputRound(asio::io_context& io, Path& p) {
  int finished = 0;
  bool ok = true;
  const auto started = Clock::now();
  for (int l = 0; l < kDepth; ++l) {
    asio::co_spawn(io, lane(*p.client, kBulkSize, kPairsPerLane, nullptr), [&](std::exception_ptr e, bool passed) {
      ok = ok && !e && passed;
      ++finished;
    });
  }
  while (finished < kDepth) io.run_one();
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  const double mib = double(kDepth) * kPairsPerLane * 2 * kBulkSize / (1 << 20);
  p.mibPerSecond.push_back(mib / seconds);
  return ok;
}

bool latencyRound(asio::io_context& io, Path& p) {
  return runUntilDone(io, lane(*p.client, kSmallSize, kSmallUrbs / 2, &p.latencyMicros));
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

int run(int rounds) {
  // One loopback device per path: a device serves one importer at a time.
  usbipsim::UsbipdOptions options;
  for (const char* busid : {"1-5", "1-6", "1-7", "1-8", "1-9"}) {
    options.devices.push_back(usbipsim::ExportedDevice{.busid = busid, .kind = usbipsim::ExportedDevice::Kind::Loopback,
                                                       .idVendor = 0x1209, .idProduct = 0x0001, .bound = true});
  }
  options.server.port = 0;
  usbipsim::UsbipdThread usbipd(options);
  if (usbipd.port() == 0) {
    fmt::print(stderr, "usbipd: {}\n", usbipd.startError().message());
    return 2;
  }
  auto lan = LanRig::start(usbipd.port(), "1-6");
  if (!lan) {
    fmt::print(stderr, "LAN path: {}\n", lan.error().message());
    return 2;
  }
  auto viaServer = ServerRig::start(usbipd.port(), "1-9");
  if (!viaServer) {
    fmt::print(stderr, "server stream: {}\n", viaServer.error().message());
    return 2;
  }
  auto stunnel = StunnelPair::start(usbipd.port());
  if (!stunnel) {
    fmt::print(stderr, "stunnel pair: {}\n", stunnel.error().message());
    return 2;
  }

  auto plain = PlainPipes::start(usbipd.port());
  if (!plain) {
    fmt::print(stderr, "plain pipes: {}\n", plain.error().message());
    return 2;
  }

  asio::io_context io;
  std::vector<Path> paths;
  paths.push_back({"direct", "1-5", usbipd.port()});
  paths.push_back({"LAN path (TLS + E2E)", "1-6", (*lan)->port()});
  paths.push_back({"server stream (E2E)", "1-9", (*viaServer)->port()});
  paths.push_back({"stunnel pair (TLS)", "1-7", (*stunnel)->port()});
  paths.push_back({"two plain pipes", "1-8", (*plain)->port()});
  for (auto& p : paths) {
    usbipsim::ClientOptions client;
    auto imported = runUntilDone(io, UsbipClient::import(io.get_executor(), "127.0.0.1", p.port, p.busid, client));
    if (!imported) {
      fmt::print(stderr, "{}: import: {}\n", p.name, imported.error().message());
      return 2;
    }
    p.client = std::move(*imported);
    usbipsim::SetupPacket configure{0x00, 9, 1, 0, 0};
    (void)runUntilDone(io, p.client->controlOut(configure, {}, 10s));
    // Warm up: the first URBs pay for buffers and the page cache.
    if (!throughputRound(io, p) || !latencyRound(io, p)) {
      fmt::print(stderr, "{}: a URB failed\n", p.name);
      return 2;
    }
    p.mibPerSecond.clear();
    p.latencyMicros.clear();
  }

  for (int r = 0; r < rounds; ++r) {
    for (auto& p : paths) {
      if (!throughputRound(io, p) || !latencyRound(io, p)) {
        fmt::print(stderr, "{}: a URB failed\n", p.name);
        return 2;
      }
    }
  }

  fmt::print("{} rounds, interleaved; loopback device, OUT+IN pairs\n", rounds);
  fmt::print("{:<22} {:>22} {:>28}\n", "path", "MiB/s, 64 KiB, depth 8", "median µs/URB, 512 B, depth 1");
  for (const auto& p : paths) {
    fmt::print("{:<22} {:>22.1f} {:>28.1f}\n", p.name, median(p.mibPerSecond), median(p.latencyMicros));
  }
  const Path &directPath = paths[0], &lanPath = paths[1], &serverPath = paths[2], &stunnelPath = paths[3];
  const double direct = median(directPath.mibPerSecond), viaLan = median(lanPath.mibPerSecond),
               viaServerStream = median(serverPath.mibPerSecond), viaStunnel = median(stunnelPath.mibPerSecond);
  const double directLatency = median(directPath.latencyMicros);
  const double added = median(lanPath.latencyMicros) - directLatency;
  const double serverAdded = median(serverPath.latencyMicros) - directLatency;
  const bool beatsStunnel = viaLan >= viaStunnel, halfDirect = viaLan >= 0.5 * direct, quick = added < 60;
  const bool serverFast = viaServerStream >= 0.8 * viaLan, serverQuick = serverAdded < 1.2 * added;
  fmt::print("LAN / stunnel throughput:    {:.2f}x (target >= 1.0) {}\n", viaLan / viaStunnel, beatsStunnel ? "ok" : "MISSED");
  fmt::print("LAN / direct throughput:     {:.2f}x (target >= 0.5) {}\n", viaLan / direct, halfDirect ? "ok" : "MISSED");
  fmt::print("LAN added median latency:    {:.1f} µs (target < 60) {}\n", added, quick ? "ok" : "MISSED");
  fmt::print("server / LAN throughput:     {:.2f}x (target >= 0.8) {}\n", viaServerStream / viaLan,
             serverFast ? "ok" : "MISSED");
  fmt::print("server added median latency: {:.1f} µs, {:.2f}x the LAN path's (target < 1.2x) {}\n", serverAdded,
             serverAdded / added, serverQuick ? "ok" : "MISSED");
  for (auto& p : paths) p.client->close();
  return beatsStunnel && halfDirect && quick && serverFast && serverQuick ? 0 : 1;
}

}  // namespace
}  // namespace dorv::bench

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
  return dorv::bench::run(rounds > 0 ? rounds : 7);
}
