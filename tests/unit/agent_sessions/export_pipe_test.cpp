/*
 * Runs exportPipe between two ends that the test plays itself, and checks what crosses it, which
 * end is closed and when; ReplyWatch is fed bytes directly. Each pipe test builds its streams with
 * makeRig, then awaits a `pipe` coroutine and a scripted `play` coroutine together, so the checks
 * after `&&` run once exportPipe has returned. In the totals, a is the importer and b is usbipd.
 * The tests that depend on the three-second grace install a manual clock first, so that it cannot
 * run out by real time passing.
 */
#include "agent/sessions/export_pipe.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/clock.h"
#include "net/memory_pipe.h"
#include "support/log_capture.h"
#include "support/manual_time.h"
#include "support/read_to_end.h"
#include "support/run_task.h"

namespace dorv::agent {
namespace {

using namespace asio::experimental::awaitable_operators;
using testing::readToEnd;
using testing::runTask;

// The watch gathers bytes across seen() calls and calls back when the eighth arrives. The cases
// pin the layout: 3 in the second pair of bytes marks an import reply and 5 does not, and the last
// four bytes are the status.
TEST(ReplyWatch, TheFirstEightBytesToTheImporterAreReportedOnce) {
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    int calls;
    uint32_t status;
    bool importReply;
  };
  // The explicit length matters: the literal holds zero bytes, and without it the string would
  // stop before the first of them, two bytes long.
  const std::string busy("\x01\x11\x00\x03\x00\x00\x00\x02", 8);
  const std::string devlist("\x01\x11\x00\x05\x00\x00\x00\x00", 8);
  const std::string highStatus("\x01\x11\x00\x03\xde\xad\xbe\xef", 8);
  // The split case cuts the eight bytes into 1, 4 and 3, so the status itself is spread over the
  // last two chunks.
  const std::vector<Case> cases = {
      {"whole", {busy}, 1, 2, true},
      {"split across chunks", {busy.substr(0, 1), busy.substr(1, 4), busy.substr(5)}, 1, 2, true},
      {"with more behind it", {busy + "device record", "more"}, 1, 2, true},
      {"status is big-endian", {highStatus}, 1, 0xdeadbeef, true},
      {"another reply carries no status", {devlist}, 1, 0, false},
      {"too short", {busy.substr(0, 7)}, 0, 0, false},
      {"nothing", {}, 0, 0, false},
  };
  for (const auto& c : cases) {
    // These start values are also what the cases with fewer than eight bytes expect, since the
    // callback never runs there.
    int calls = 0;
    uint32_t status = 0;
    bool importReply = false;
    ReplyWatch watch([&](uint32_t s, bool op) {
      ++calls;
      status = s;
      importReply = op;
    });
    for (const auto& chunk : c.chunks) watch.seen(asBytes(chunk));
    EXPECT_EQ(calls, c.calls) << c.name;
    EXPECT_EQ(status, c.status) << c.name;
    EXPECT_EQ(importReply, c.importReply) << c.name;
  }
}

// The pipe between an in-memory importer and a loopback TCP "usbipd" the test plays.
struct PipeRig {
  std::unique_ptr<net::Stream> importerPeer;  // the test's importer end
  std::unique_ptr<net::Stream> importer;      // handed to the pipe
  std::unique_ptr<net::TcpStream> usbipd;     // handed to the pipe
  std::unique_ptr<net::TcpStream> usbipdPeer; // the test's usbipd end
};

// Returns a rig whose four ends are already connected. The caller keeps it alive while the pipe
// runs, because exportPipe is given references to the streams the rig owns.
Task<PipeRig> makeRig() {
  auto executor = co_await asio::this_coro::executor;
  PipeRig rig;
  auto [a, b] = net::memoryPipe(executor);
  rig.importerPeer = std::move(a);
  rig.importer = std::move(b);
  // Port 0 lets the system pick a free port; local_endpoint() below then tells the client which
  // one it was.
  asio::ip::tcp::acceptor acceptor(executor, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket client(executor);
  auto accepting = acceptor.async_accept(asio::use_awaitable);
  auto connecting = client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  // Accept and connect are awaited together on the one executor. Connecting yields no value, so
  // the result is just the accepted socket.
  auto server = co_await (std::move(accepting) && std::move(connecting));
  rig.usbipd = std::make_unique<net::TcpStream>(std::move(client));
  rig.usbipdPeer = std::make_unique<net::TcpStream>(std::move(server));
  co_return rig;
}

// Waits for exactly n bytes, so it can check data on a stream that stays open, where readToEnd
// would not return.
Task<std::string> readN(net::Stream& s, size_t n) {
  std::string got(n, '\0');
  Error err = co_await net::readFull(s, std::span(reinterpret_cast<uint8_t*>(got.data()), n));
  EXPECT_FALSE(err) << err.message();
  co_return got;
}

TEST(ExportPipe, BytesFlowBothWaysAndUsbipdEndingClosesTheImporter) {
  runTask([](auto) -> Task<void> {
    auto rig = co_await makeRig();
    std::string seen;
    // Only the bytes from usbipd to the importer reach the observer: `seen` ends up with the
    // answer and without the request.
    relay::Observer watch = [&seen](ByteView c) { seen.append(c.begin(), c.end()); };
    relay::PipeTotals totals;
    // The lambda has a name because its coroutine reaches the captures through the lambda object,
    // which must live until the await below is done.
    auto pipe = [&]() -> Task<void> {
      totals = co_await exportPipe(*rig.importer, *rig.usbipd, watch);
    };
    auto play = [&]() -> Task<void> {
      const std::string request = "import request", answer = "import reply and a device";
      EXPECT_FALSE(co_await rig.importerPeer->write(asBytes(request)));
      EXPECT_EQ(co_await readN(*rig.usbipdPeer, request.size()), request);
      EXPECT_FALSE(co_await rig.usbipdPeer->write(asBytes(answer)));
      EXPECT_EQ(co_await readN(*rig.importerPeer, answer.size()), answer);
      rig.usbipdPeer->close();
      // The importer's stream ends with usbipd's.
      EXPECT_EQ(co_await readToEnd(*rig.importerPeer), "");
    };
    co_await (pipe() && play());
    // "import request" is 14 bytes and the answer is 25.
    EXPECT_EQ(totals.aToB, 14);
    EXPECT_EQ(totals.bToA, 25);
    EXPECT_EQ(seen, "import reply and a device");
  });
}

TEST(ExportPipe, AnImporterThatEndsHalfClosesUsbipdWhichMayStillFinish) {
  runTask([](auto) -> Task<void> {
    testing::ScopedLogCapture logs;
    auto rig = co_await makeRig();
    relay::Observer none;
    relay::PipeTotals totals;
    auto pipe = [&]() -> Task<void> {
      totals = co_await exportPipe(*rig.importer, *rig.usbipd, none);
    };
    auto play = [&]() -> Task<void> {
      const std::string bye = "bye", last = "last words";
      EXPECT_FALSE(co_await rig.importerPeer->write(asBytes(bye)));
      // Ends the importer's direction only. The pipe has to pass this on as an end of input while
      // it still reads from usbipd.
      rig.importerPeer->close();
      // usbipd reads the request, then the end of it: the pipe only closed the writing side.
      EXPECT_EQ(co_await readToEnd(*rig.usbipdPeer), "bye");
      EXPECT_FALSE(co_await rig.usbipdPeer->write(asBytes(last)));
      // Usbipd ends by itself here, so the pipe has no reason to log that it had to give up
      // waiting.
      rig.usbipdPeer->close();
    };
    co_await (pipe() && play());
    EXPECT_EQ(totals.aToB, 3);
    EXPECT_TRUE(logs->withMessage("export: usbipd did not end the stream after the importer did")
                    .empty());
  });
}

TEST(ExportPipe, UsbipdThatStaysOpenAfterTheImporterEndedIsClosedThreeSecondsLater) {
  // Installed before the pipe starts, so the grace is measured on this clock from its beginning.
  timing::ScopedManualClock clock;
  runTask([&](auto) -> Task<void> {
    testing::ScopedLogCapture logs;
    auto rig = co_await makeRig();
    relay::Observer none;
    bool over = false;
    auto pipe = [&]() -> Task<void> {
      co_await exportPipe(*rig.importer, *rig.usbipd, none);
      over = true;
    };
    auto play = [&]() -> Task<void> {
      rig.importerPeer->close();
      EXPECT_EQ(co_await readToEnd(*rig.usbipdPeer), "");  // EOF, but usbipd's side stays open
      // A pause in real time gives a pipe that ends too early the chance to show it; the manual
      // clock has not moved yet.
      co_await testing::realPause(std::chrono::milliseconds(50));
      EXPECT_FALSE(over);
      const timing::Duration grace = std::chrono::seconds(3);
      // Moving the clock by the whole grace is what ends the pipe. The script never closes
      // usbipdPeer, so nothing else would.
      EXPECT_TRUE(co_await testing::advanceWhenWaiting(*clock, grace));
    };
    co_await (pipe() && play());
    EXPECT_TRUE(over);
    EXPECT_EQ(logs->withMessage("export: usbipd did not end the stream after the importer did")
                  .size(),
              1u);
  });
}

TEST(ExportPipe, ARefusedChunkNeverReachesUsbipdAndClosesBothAtOnce) {
  timing::ScopedManualClock clock;  // the 3 s grace never passes by itself
  runTask([&](auto) -> Task<void> {
    auto rig = co_await makeRig();
    relay::Observer none;
    // Admit sees each chunk from the importer before usbipd does: returning the chunk lets it
    // through, returning an error stops the pipe.
    Admit admit = [](ByteView chunk) -> Result<ByteView> {
      if (asText(chunk) == "second request") return Error::make("refused");
      return chunk;
    };
    relay::PipeTotals totals;
    auto pipe = [&]() -> Task<void> {
      totals = co_await exportPipe(*rig.importer, *rig.usbipd, none, admit);
    };
    auto play = [&]() -> Task<void> {
      const std::string first = "first request", second = "second request";
      EXPECT_FALSE(co_await rig.importerPeer->write(asBytes(first)));
      // The first request is read before the second is written, so the two cannot arrive as one
      // chunk, which would not equal "second request" and would be let through.
      EXPECT_EQ(co_await readN(*rig.usbipdPeer, first.size()), first);
      EXPECT_FALSE(co_await rig.importerPeer->write(asBytes(second)));
      EXPECT_EQ(co_await readToEnd(*rig.usbipdPeer), "");
      // usbipd's side is still open, yet the importer's stream ends without the grace.
      auto ended = co_await (readToEnd(*rig.importerPeer) ||
                             testing::realPause(std::chrono::seconds(5)));
      // Index 0 means that reading to the end won the race against the five-second real pause.
      EXPECT_EQ(ended.index(), 0u);
    };
    co_await (pipe() && play());
    // Only "first request", 13 bytes, is counted; the refused 14 bytes are not.
    EXPECT_EQ(totals.aToB, 13);
  });
}

}  // namespace
}  // namespace dorv::agent
