#include "agent/files/file_conn.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "agent/files/file_errors.h"
#include "base/crypto.h"
#include "support/manual_time.h"
#include "support/run_task.h"
#include "volume_fixture.h"

namespace dorv::agent::files {
namespace {

using namespace asio::experimental::awaitable_operators;
using FileConnRoundTrip = VolumeFixture;

// Runs `play` with a client connected to `server`.
void withClient(FileServer& server, const std::function<Task<void>(FileConn&)>& play) {
  testing::runTask([&](asio::any_io_executor executor) -> Task<void> {
    auto ends = net::memoryPipe(executor);
    FileConn conn(std::move(ends.first));
    std::unique_ptr<net::Stream> serverEnd = std::move(ends.second);
    auto serving = server.serve(std::move(serverEnd));
    auto playing = [&]() -> Task<void> {
      co_await play(conn);
      conn.close();
    };
    co_await (std::move(serving) && playing());
  });
}

// Collects what a get delivers.
ByteSink into(std::string& out) {
  return [&out](ByteView bytes) -> Error {
    out.append(asText(bytes));
    return {};
  };
}

TEST_F(FileConnRoundTrip, ListsStatsAndCopiesWithDigests) {
  // Three full copy buffers and a partial one, so the data passes through the copy loop several
  // times.
  std::string big(3 * kCopyBuffer + 17, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 1000);
  writeFile(vol("F") / "big.bin", big);
  auto srv = server();
  withClient(srv, [&](FileConn& conn) -> Task<void> {
    FileReq volumes{"list"};
    auto listed = co_await conn.call(volumes);
    CO_ASSERT_TRUE(listed.ok());
    CO_ASSERT_EQ(listed->Entries.size(), 2u);
    EXPECT_EQ(listed->Entries[1].Name, "F");

    FileReq stat{"stat", "F/big.bin"};
    auto st = co_await conn.call(stat);
    CO_ASSERT_TRUE(st.ok() && st->Entry);
    EXPECT_EQ(st->Entry->Size, static_cast<int64_t>(big.size()));

    std::string got;
    const std::string path = "F/big.bin";
    // Asks for 4 MiB, more than the file holds; the result is the number of bytes really
    // delivered.
    auto whole = co_await conn.get(path, 0, 4 << 20, into(got));
    CO_ASSERT_TRUE(whole.ok());
    EXPECT_EQ(*whole, static_cast<int64_t>(big.size()));
    EXPECT_TRUE(got == big);

    std::string piece;
    // Takes bytes 1000 to 300999, a range that starts and ends away from the file's edges.
    auto middle = co_await conn.get(path, 1000, 300000, into(piece));
    CO_ASSERT_TRUE(middle.ok());
    EXPECT_TRUE(piece == big.substr(1000, 300000));

    // A refusal is the protocol's own error, and the connection goes on.
    std::string none;
    const std::string folder = "E/docs";
    auto refused = co_await conn.get(folder, 0, 10, into(none));
    EXPECT_TRUE(refused.error().is(kBadPath)) << refused.error().message();
    FileReq missing{"stat", "E/nothing"};
    auto absent = co_await conn.call(missing);
    EXPECT_TRUE(absent.error().is(kNotFound)) << absent.error().message();
    auto again = co_await conn.call(volumes);
    EXPECT_TRUE(again.ok());
  });
}

TEST_F(FileConnRoundTrip, TakesAListingLongerThanItsReadBuffer) {
  fs::create_directories(vol("F") / "many");
  // The names alone come to more than 400000 bytes. The server cuts the listing and sets More, and
  // what remains is still one line longer than the reader's buffer, which the client has to take
  // whole.
  for (int i = 0; i < 2000; ++i) std::ofstream(vol("F") / "many" / (std::string(200, 'x') + std::to_string(i)));
  auto srv = server();
  withClient(srv, [&](FileConn& conn) -> Task<void> {
    FileReq list{"list", "F/many"};
    auto listed = co_await conn.call(list);
    CO_ASSERT_TRUE(listed.ok());
    EXPECT_TRUE(listed->More);
    EXPECT_GT(json::encode(*listed).size(), kReaderBuffer);
  });
}

// A server the test scripts byte by byte.
void withScriptedServer(std::string script, const std::function<Task<void>(FileConn&)>& play) {
  testing::runTask([&](asio::any_io_executor executor) -> Task<void> {
    auto ends = net::memoryPipe(executor);
    FileConn conn(std::move(ends.first));
    std::unique_ptr<net::Stream> server = std::move(ends.second);
    auto serving = [&]() -> Task<void> {
      LineReader in(*server);
      auto request = co_await in.readLine();
      EXPECT_TRUE(request.ok());
      const ByteView bytes = asBytes(script);
      Error err = co_await server->write(bytes);
      EXPECT_FALSE(err);
      server->close();
    };
    co_await (serving() && play(conn));
  });
}

TEST(FileConnGet, RefusesWhatDoesNotAddUp) {
  struct Case {
    std::string name;
    std::string script;
    Error want;
  };
  const std::string abc = sha256Hex(asBytes("abc"));
  const std::vector<Case> cases = {
      {"digest of other bytes", "{\"n\":3}\nabd{\"sha\":\"" + abc + "\"}\n", kChecksumMismatch},
      {"no digest", "{\"n\":3}\nabc{}\n", kChecksumMismatch},
      {"bytes cut short", "{\"n\":3}\nab", kUnexpectedEnd},
      {"no trailer", "{\"n\":3}\nabc", net::kEOF},
      {"negative count", "{\"n\":-3}\n", kBadAnswer},
      {"more than asked", "{\"n\":4}\nabcd{\"sha\":\"" + sha256Hex(asBytes("abcd")) + "\"}\n", kBadAnswer},
      {"answer that is no JSON", "abc\n", kBadAnswer},
      {"error code", "{\"err\":\"ACCESS_DENIED\"}\n", kAccessDenied},
  };
  for (const auto& k : cases) {
    withScriptedServer(k.script, [&](FileConn& conn) -> Task<void> {
      std::string got;
      const std::string path = "E/a";
      auto n = co_await conn.get(path, 0, 3, into(got));
      EXPECT_TRUE(n.error().is(k.want)) << k.name << ": " << n.error().message();
      EXPECT_LE(got.size(), 3u) << k.name << ": the sink took more than was asked for";
    });
  }
}

// A server that starts an answer and then says nothing more: the get ends once two minutes
// passed without progress.
TEST(FileConnGet, EndsAfterTwoMinutesWithoutProgress) {
  // Has to be in place before the connection sets any timer, or the test would wait two real
  // minutes.
  timing::ScopedManualClock clock;
  testing::runTask([&](asio::any_io_executor executor) -> Task<void> {
    auto ends = net::memoryPipe(executor);
    FileConn conn(std::move(ends.first));
    std::unique_ptr<net::Stream> server = std::move(ends.second);
    const auto start = timing::now();
    bool ended = false;
    auto stalling = [&]() -> Task<void> {
      LineReader in(*server);
      auto request = co_await in.readLine();
      EXPECT_TRUE(request.ok());
      // Announces three bytes and sends one, so the get has made progress but can't finish.
      const std::string head = "{\"n\":3}\na";
      const ByteView bytes = asBytes(head);
      Error err = co_await server->write(bytes);
      EXPECT_FALSE(err);
      // Moves time whenever the client waits out its limit; its reads restart the limit.
      while (!ended) {
        const auto when = clock->now() + kIdleLimit;
        std::function<bool()> waiting = [&] { return ended || clock->pendingAt(when); };
        EXPECT_TRUE(co_await testing::eventually(waiting));
        if (!ended) clock->advance(kIdleLimit);
      }
    };
    auto asking = [&]() -> Task<void> {
      std::string got;
      const std::string path = "E/a";
      auto n = co_await conn.get(path, 0, 3, into(got));
      // Set before the checks so that the other coroutine leaves its loop; the && join would never
      // complete otherwise.
      ended = true;
      EXPECT_TRUE(n.error().is(net::kTimeout)) << n.error().message();
      EXPECT_GE(timing::now() - start, kIdleLimit);
    };
    co_await (stalling() && asking());
    server->close();
  });
}

}  // namespace
}  // namespace dorv::agent::files
