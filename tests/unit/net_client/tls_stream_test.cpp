/*
 * Sets up real TLS 1.3 connections on loopback and checks bulk data both ways, the two kinds of
 * close, and a key update. Most of the work goes through `connectedPair`, which needs accept and
 * dial, and then both handshakes, to run at the same time. The key update test puts the openssl
 * command-line client at the other end instead, since it can ask for an update on demand.
 */
#include "net/tls_stream.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fstream>
#include <sstream>

#include "support/child_process.h"
#include "support/run_task.h"
#include "support/test_certificate.h"

namespace dorv::net {
namespace {

using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::runTask;
using testing::TestCertificate;

// A side whose handshake failed stays null, so tests check both pointers before they use either.
struct TlsPair {
  std::unique_ptr<Stream> client;
  std::unique_ptr<Stream> server;
};

std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Two ends of one TLS 1.3 connection on loopback, the client trusting `cert` for 127.0.0.1.
Task<TlsPair> connectedPair(asio::any_io_executor ex, const TestCertificate& cert) {
  auto ctx = Context::background().withTimeout(10s);
  asio::ip::tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string host = "127.0.0.1";
  const std::string port = std::to_string(acceptor.local_endpoint().port());
  auto accepting = acceptor.async_accept(asio::use_awaitable);
  auto dialling = dialTcp(ctx, host, port);
  // Awaitables do nothing until awaited, so accept and dial both start here. The results come in
  // the order of the operands: the accepted socket first, then the dialled stream.
  auto [socket, tcp] = co_await (std::move(accepting) && std::move(dialling));
  EXPECT_TRUE(tcp) << tcp.error().message();

  auto serverContext = tls13Server(cert.pem(), readText(cert.files().keyFile));
  EXPECT_TRUE(serverContext) << serverContext.error().message();
  auto serverTcp = std::make_unique<TcpStream>(std::move(socket));
  TlsOptions options;
  // The server's own certificate serves as the client's only given root, so no certificate
  // authority is needed.
  options.rootsPem = cert.pem();
  options.tls13Only = true;
  auto serving = tlsServer(ctx, std::move(serverTcp), *serverContext);
  auto dialled = tlsClient(ctx, std::move(*tcp), host, options);
  // Each handshake waits for messages from the other, so awaiting one before starting the other
  // would hang until the context's 10 s ran out.
  auto [server, client] = co_await (std::move(serving) && std::move(dialled));
  EXPECT_TRUE(server) << server.error().message();
  EXPECT_TRUE(client) << client.error().message();
  TlsPair out;
  if (server) out.server = std::move(*server);
  if (client) out.client = std::move(*client);
  co_return out;
}

Bytes pattern(size_t n, unsigned seed) {
  Bytes out(n);
  // The byte is taken from bits 13 to 20 of the sum, so the pattern repeats only after 2^21
  // positions. That is far longer than a TLS record of at most 16384 bytes, so a lost or swapped
  // record shows up in the comparison.
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>((i * 2654435761u + seed) >> 13);
  return out;
}

// Reads `n` bytes with reads of at most `chunk` bytes each.
Task<Result<Bytes>> readInChunks(Stream& s, size_t n, size_t chunk) {
  Bytes out(n);
  size_t done = 0;
  while (done < n) {
    // Asks for no more than is still missing, so bytes after the first `n` stay in the stream for
    // the next read.
    const size_t want = std::min(chunk, n - done);
    auto got = co_await s.readSome(std::span(out.data() + done, want));
    // Any error, end of stream included, gives up the bytes read so far.
    if (!got) co_return got.error();
    done += *got;
  }
  co_return out;
}

// Many records in flight both ways at once, read in pieces smaller than a record, about one,
// and larger than the buffers on the way.
TEST(TlsStream, CarriesLargeWritesBothWaysAtOnceWhateverTheReadSize) {
  auto cert = TestCertificate::make();
  ASSERT_TRUE(cert);
  for (size_t chunk : {size_t{1000}, size_t{16384}, size_t{1} << 20}) {
    runTask([&](asio::any_io_executor ex) -> Task<void> {
      auto ends = co_await connectedPair(ex, **cert);
      CO_ASSERT_TRUE(ends.client && ends.server);
      // The sizes are no multiple of a full record: 3 MiB + 123 bytes is 192 records of 16384
      // bytes and a rest of 123, so the short last piece is covered too.
      const Bytes up = pattern((3 << 20) + 123, 1), down = pattern((3 << 20) + 45, 2);
      auto upWrite = ends.client->write(up);
      auto downWrite = ends.server->write(down);
      auto upRead = readInChunks(*ends.server, up.size(), chunk);
      auto downRead = readInChunks(*ends.client, down.size(), chunk);
      // All four run together because the data is larger than the buffers on the way; a write
      // without its reader could stall for good.
      auto [upErr, downErr, upGot, downGot] =
          co_await (std::move(upWrite) && std::move(downWrite) && std::move(upRead) && std::move(downRead));
      EXPECT_FALSE(upErr) << chunk;
      EXPECT_FALSE(downErr) << chunk;
      CO_ASSERT_TRUE(upGot && downGot);
      EXPECT_TRUE(*upGot == up) << chunk;
      EXPECT_TRUE(*downGot == down) << chunk;
    });
  }
}

TEST(TlsStream, ReadsEndWithEofAfterThePeersLastBytesAndClosedForTheCloser) {
  auto cert = TestCertificate::make();
  ASSERT_TRUE(cert);
  runTask([&](asio::any_io_executor ex) -> Task<void> {
    auto ends = co_await connectedPair(ex, **cert);
    CO_ASSERT_TRUE(ends.client && ends.server);
    const ByteView last = asBytes("last words");
    Error sent = co_await ends.server->write(last);
    CO_ASSERT_FALSE(sent);
    ends.server->close();
    // Exactly the 10 bytes of "last words" are read although the server has already closed, so the
    // next read has to meet the end of the stream.
    auto words = co_await readInChunks(*ends.client, 10, 64);
    CO_ASSERT_TRUE(words);
    EXPECT_EQ(asText(*words), "last words");
    Bytes buf(64);
    auto after = co_await ends.client->readSome(buf);
    EXPECT_TRUE(!after && after.error().is(kEOF)) << (after ? "bytes" : after.error().message());

    auto again = co_await connectedPair(ex, **cert);
    CO_ASSERT_TRUE(again.client && again.server);
    auto pending = again.client->readSome(buf);
    // The lambda has a name because its coroutine reaches `again` through the closure object,
    // which must live until the co_await below is done.
    auto closing = [&]() -> Task<void> {
      again.client->close();
      co_return;
    };
    // The server sends nothing on this connection, so the waiting read can end only through the
    // client's own close beside it. That gives kClosed, where a close by the peer gave kEOF above.
    auto cut = co_await (std::move(pending) && closing());
    EXPECT_TRUE(!cut && cut.error().is(kClosed)) << (cut ? "bytes" : cut.error().message());
    const ByteView more = asBytes("x");
    Error late = co_await again.client->write(more);
    EXPECT_TRUE(late.is(kClosed)) << late.message();
  });
}

// A key update the peer asks for is answered from inside a read, and the stream goes on both
// ways with the new keys.
TEST(TlsStream, AnswersAKeyUpdateAndCarriesOn) {
  auto cert = TestCertificate::make();
  ASSERT_TRUE(cert);
  runTask([&](asio::any_io_executor ex) -> Task<void> {
    auto ctx = Context::background().withTimeout(10s);
    asio::ip::tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
    const std::string port = std::to_string(acceptor.local_endpoint().port());
    // s_client asks for a key update on a line "K", then sends a line and waits for the answer.
    auto peer = ChildProcess::start({"/bin/sh", "-c",
                                     "(echo K; sleep 0.3; echo hello; sleep 2) | openssl s_client -tls1_3 -no_ign_eof "
                                     "-connect 127.0.0.1:" + port + " 2>&1"});
    // The last sleep keeps the input of s_client open for 2 s after "hello", which leaves it time
    // to receive and print the answer. The end of its input then ends it.
    CO_ASSERT_TRUE(peer);
    auto socket = co_await acceptor.async_accept(asio::use_awaitable);
    auto serverContext = tls13Server((*cert)->pem(), readText((*cert)->files().keyFile));
    CO_ASSERT_TRUE(serverContext);
    auto tcp = std::make_unique<TcpStream>(std::move(socket));
    auto server = co_await tlsServer(ctx, std::move(tcp), *serverContext);
    CO_ASSERT_TRUE(server);
    // Six bytes are "hello" and its newline. The K line is a command to s_client and never arrives
    // as data, so the key update has to be handled inside this read without showing in its result.
    auto line = co_await readInChunks(**server, 6, 64);
    CO_ASSERT_TRUE(line);
    EXPECT_EQ(asText(*line), "hello\n");
    const ByteView answer = asBytes("answered\n");
    Error sent = co_await (*server)->write(answer);
    EXPECT_FALSE(sent) << sent.message();
    (*peer)->wait(5s);
    const std::string seen = (*peer)->output();
    // Shows that s_client took K as a command; without this check the test could pass with no key
    // update at all. The answer in the output then shows that it could still decrypt what was
    // written afterwards.
    EXPECT_NE(seen.find("KEYUPDATE"), std::string::npos) << seen;
    EXPECT_NE(seen.find("answered"), std::string::npos) << seen;
  });
}

}  // namespace
}  // namespace dorv::net
