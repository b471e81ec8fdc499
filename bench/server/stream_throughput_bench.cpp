// Throughput of the server's stream joiner and relay next to a direct loopback TCP copy: each
// case moves 1 GiB from one client to the other and checks every byte.

#include <benchmark/benchmark.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <thread>

#include "integration/server/server_fixture.h"

namespace dorv::server::testing {
namespace {

// The total has to be a whole multiple of the chunk, since the loops below step by full chunks: 1
// GiB / 256 KiB = 4096 rounds.
constexpr size_t kTotal = size_t(1) << 30;
constexpr size_t kChunk = 256 * 1024;

void BM_DirectLoopbackTcp(benchmark::State& state) {
  using asio::ip::tcp;
  for (auto _ : state) {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket writer(io), reader(io);
    // Connecting before accepting works on one thread because the acceptor already listens, so the
    // system completes the connection and queues it.
    writer.connect(acceptor.local_endpoint());
    acceptor.accept(reader);
    // Sending needs its own thread: the socket buffers cannot hold 1 GiB, so a writer sharing the
    // reader's thread would block for good.
    std::thread sender([&] {
      std::string chunk(kChunk, '\0');
      for (size_t sent = 0; sent < kTotal; sent += kChunk) {
        // The pattern depends on the offset, which lets the reader check a chunk from its position
        // alone and notice lost or reordered bytes.
        fillPattern(sent, chunk.data(), kChunk);
        asio::write(writer, asio::buffer(chunk));
      }
      writer.shutdown(tcp::socket::shutdown_send);
    });
    std::string buf(kChunk, '\0');
    bool exact = true;
    for (size_t got = 0; got < kTotal; got += kChunk) {
      asio::read(reader, asio::buffer(buf));
      // A mismatch is remembered but reading goes on, because the sender would otherwise block and
      // join() would not return.
      exact = exact && matchesPattern(got, buf);
    }
    sender.join();
    if (!exact) state.SkipWithError("bytes differ");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
}

// The server and session are set up once, outside the timed loop, while an iteration pays for
// dialing both ends as well as for the transfer.
void BM_ServerStream(benchmark::State& state) {
  ServerFixture server;
  Session s(server, "bench");
  for (auto _ : state) {
    auto importer = WsClient::dial(server.port(), "/v1/stream?session=" + s.id,
                                   dorv::testing::bearer(s.importer.token));
    // The importer's dial has to come first: this message announces its stream, with the id and
    // token the exporter needs to join it.
    json open = readType(*s.a, "stream.open");
    auto exporter = WsClient::dial(server.port(),
                                   "/v1/stream?stream=" + open.value("stream", "") + "&token=" + open.value("token", ""),
                                   dorv::testing::bearer(s.exporter.token));
    if (!importer || !exporter || !carries(*exporter, *importer, kTotal)) state.SkipWithError("transfer failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
}

void BM_Relay(benchmark::State& state) {
  HubOptions options;
  options.relay = true;
  ServerFixture server(options);
  Session s(server, "bench");
  std::string ticket = s.attach["relay"].value("ticket", "");
  int n = 0;
  // Here the importer side picks the stream id, counting 1, 2, 3, so that no iteration reuses one.
  // The id in `stream.want` must equal the one it dialed with.
  for (auto _ : state) {
    std::string stream = std::to_string(++n);
    auto importer = WsClient::dial(server.port(), "/v1/relay?stream=" + stream + "&ticket=" + ticket);
    json want = {{"v", 1}, {"type", "stream.want"}, {"session", s.id}, {"stream", stream}, {"gen", s.gen}};
    s.b->sendText(want.dump());
    json open = readType(*s.a, "stream.open");
    auto exporter = WsClient::dial(server.port(), "/v1/relay?ticket=" + open["relay"].value("ticket", ""));
    // Takes one message off the importer's socket before the transfer, so that it is not mistaken
    // for payload.
    bool acked = importer && importer->read().has_value();
    if (!acked || !exporter || !carries(*exporter, *importer, kTotal)) state.SkipWithError("transfer failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
}

// Wall time is what counts, as much of the work happens off the measuring thread. One iteration
// already moves 1 GiB.
BENCHMARK(BM_DirectLoopbackTcp)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_ServerStream)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_Relay)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace dorv::server::testing

BENCHMARK_MAIN();
