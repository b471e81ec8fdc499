// Throughput of PipeObserved, with and without the wire profile, next to a plain copy loop over
// the same kind of connections: TCP over loopback, as the agent's pipes to usbipd-win and the
// import listener are.
//
// importer -> [tcp] -> a | pipe | b -> [tcp] -> exporter
// The importer sends an import request and then OUT submits of 16 KiB; the exporter answers
// each submit once it has received it whole, so the profile matches every reply.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "net/tcp_stream.h"
#include "relay/pipe.h"
#include "usbip/protocol.h"
#include "usbip/wire_profile.h"

namespace dorv {
namespace {

using namespace asio::experimental::awaitable_operators;

constexpr uint32_t kPayload = 16 * 1024;
constexpr uint32_t kFrames = 4096;  // 64 MiB per run
// With USB/IP's 48-byte URB header this is 48 + 16384 = 16432 bytes.
constexpr size_t kFrameSize = usbip::kUrbHeaderSize + kPayload;

// Writes big-endian, the byte order of USB/IP: 16384 (0x4000) becomes 00 00 40 00.
void put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Version 0x0111 and operation 0x8003 (import request), then a zero status and the bus id "1-4",
// padded with zeros.
Bytes importRequest() {
  Bytes b(usbip::kImportRequestSize, 0);
  b[0] = 0x01, b[1] = 0x11, b[2] = 0x80, b[3] = 0x03;
  b[8] = '1', b[9] = '-', b[10] = '4';
  return b;
}

// Version 0x0111 and operation 0x0003 (import reply). The status stays zero, which means success,
// and so does the whole device record.
Bytes importReply() {
  Bytes b(usbip::kOpHeaderSize + usbip::kDeviceRecordSize, 0);
  b[0] = 0x01, b[1] = 0x11, b[3] = 0x03;
  return b;
}

// Clears the header first, since callers reuse their buffers. Submit and reply keep the length at
// the same offset, so one function serves both.
void urbHeader(uint8_t* h, uint32_t cmd, uint32_t seq, uint32_t length) {
  std::fill_n(h, usbip::kUrbHeaderSize, 0);
  put32(h + usbip::kUrbCommand, cmd);
  put32(h + usbip::kUrbSeq, seq);
  put32(h + usbip::kUrbDirection, usbip::kDirOut);
  put32(h + usbip::kUrbEndpoint, 2);
  put32(h + usbip::kUrbLength, length);
}

// Sends without waiting for replies, not even for the import reply, and reads them all at the end.
// What piles up meanwhile is small: 4096 reply headers of 48 bytes make 192 KiB.
Task<void> importer(net::Stream& s) {
  (void)co_await s.write(importRequest());
  Bytes frame(kFrameSize, 0x5A);
  for (uint32_t seq = 1; seq <= kFrames; ++seq) {
    // Rewrites just the header; the payload behind it is the same in every frame.
    urbHeader(frame.data(), usbip::kCmdSubmit, seq, kPayload);
    if (co_await s.write(frame)) break;
  }
  // Drain the replies until the pipe closes this side.
  Bytes buf(64 * 1024);
  while (co_await s.readSome(buf)) {
  }
}

Task<void> exporter(net::Stream& s) {
  (void)co_await s.write(importReply());
  Bytes buf(64 * 1024);
  uint8_t reply[usbip::kUrbHeaderSize] = {};
  size_t received = 0;
  uint32_t answered = 0;
  while (answered < kFrames) {
    auto n = co_await s.readSome(buf);
    if (!n) break;
    received += *n;
    // Replies are due by total bytes received, because reads do not line up with frames. The first
    // is due at 40 + 16432 = 16472 bytes, and one 64 KiB read can complete several frames, hence
    // the inner loop.
    while (answered < kFrames && received >= usbip::kImportRequestSize + (answered + 1) * kFrameSize) {
      ++answered;
      // `answered` was raised first, so replies count from 1 like the importer's submits. An OUT
      // reply reports the length but carries no data, so the header is the whole reply.
      urbHeader(reply, usbip::kRetSubmit, answered, kPayload);
      if (co_await s.write(ByteView(reply, sizeof reply))) co_return;
    }
  }
  s.close();  // ends the pipe
}

Task<void> plainCopy(net::Stream& from, net::Stream& to) {
  Bytes buf(32 * 1024);
  for (;;) {
    auto n = co_await from.readSome(buf);
    if (!n || co_await to.write(ByteView(buf).first(*n))) break;
  }
  // Closing both streams also ends the copy running the other way, whose pending read then fails.
  // Without this, `middle` would wait for it forever.
  from.close();
  to.close();
}

enum class Mode { PlainCopy, Pipe, PipeWithProfile };

// `a` faces the importer and `b` the exporter, so the first observer sees requests and the second
// replies. The null pointers leave out the byte counters.
Task<void> middle(Mode mode, net::Stream& a, net::Stream& b, usbip::WireProfile& profile) {
  switch (mode) {
    case Mode::PlainCopy:
      co_await (plainCopy(a, b) && plainCopy(b, a));
      break;
    case Mode::Pipe:
      co_await relay::PipeObserved(a, b);
      break;
    case Mode::PipeWithProfile:
      co_await relay::PipeObserved(a, b, nullptr, nullptr,
                                   [&profile](ByteView c) { profile.ObserveRequest(c); },
                                   [&profile](ByteView c) { profile.ObserveReply(c); });
      break;
  }
}

struct TcpPair {
  std::unique_ptr<net::Stream> client, server;
};

// Connect and accept are awaited together, as each needs the other to finish. Connect yields no
// value, so the result is just the accepted socket.
Task<TcpPair> tcpPair() {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::acceptor acceptor(ex, {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::socket client(ex);
  auto accepted = co_await (client.async_connect(acceptor.local_endpoint(), asio::use_awaitable) &&
                            acceptor.async_accept(asio::use_awaitable));
  co_return TcpPair{std::make_unique<net::TcpStream>(std::move(client)),
                    std::make_unique<net::TcpStream>(std::move(accepted))};
}

Task<void> oneRun(Mode mode) {
  auto importerSide = co_await tcpPair();
  auto exporterSide = co_await tcpPair();
  net::Stream& importerEnd = *importerSide.client;
  net::Stream& a = *importerSide.server;
  net::Stream& b = *exporterSide.client;
  net::Stream& exporterEnd = *exporterSide.server;
  usbip::WireProfile profile;
  // The end travels as a chain: the exporter closes after its last reply, the pipe then closes the
  // importer's side, and the importer's drain stops. The streams and the profile live in this
  // frame and so outlast all three.
  co_await (importer(importerEnd) && exporter(exporterEnd) && middle(mode, a, b, profile));
  // A profile that stopped early would make the comparison meaningless.
  if (mode == Mode::PipeWithProfile &&
      std::get<int64_t>(profile.Summary().at("submit_replies")) != kFrames) {
    std::fprintf(stderr, "profile stopped early: %s\n", usbip::summaryText(profile.Summary()).c_str());
    std::abort();
  }
}

void BM_Transfer(benchmark::State& state, Mode mode) {
  // An iteration gets a fresh context and fresh connections, so their setup is part of the
  // measured time. run() returns when the coroutine is done, and get() rethrows whatever it threw.
  for (auto _ : state) {
    asio::io_context io(1);
    auto done = asio::co_spawn(io, oneRun(mode), asio::use_future);
    io.run();
    done.get();
  }
  // Counts the submit frames with their headers, 4096 * 16432 = 67305472 bytes per iteration, but
  // neither the replies nor the import exchange.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFrames * kFrameSize);
}

BENCHMARK_CAPTURE(BM_Transfer, plain_copy, Mode::PlainCopy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Transfer, pipe, Mode::Pipe)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Transfer, pipe_with_profile, Mode::PipeWithProfile)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace dorv

BENCHMARK_MAIN();
