/*
 * Checks PipeObserved by setting it between two in-memory stream pairs, so that what a test writes
 * at one outer end must come out at the other. The pipe and the script of its peers run side by
 * side and both are awaited, which means that a pipe that fails to end makes the test hang.
 * Returned totals, live counters and observers are compared with the bytes sent. The last test
 * drives counter alone, to see what a failed write leaves behind.
 */
#include "relay/pipe.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <string>

#include "net/memory_pipe.h"
#include "support/run_task.h"

namespace dorv::relay {
namespace {

using dorv::testing::runTask;

// The parameter says who hangs up first: true for peerA, false for peerB.
class PipeEnds : public ::testing::TestWithParam<bool> {};

// The pipe joins peerA <-> a and b <-> peerB. After one exchange each way, one peer hangs up:
// the pipe must end both directions, close both streams and report what it copied.
TEST_P(PipeEnds, WhenEitherSideEndsFirst) {
  const bool aEndsFirst = GetParam();
  runTask([aEndsFirst](asio::any_io_executor ex) -> Task<void> {
    // Named references, not structured bindings: clang 14 cannot capture those in lambdas.
    auto pairA = net::memoryPipe(ex);
    auto pairB = net::memoryPipe(ex);
    net::Stream& peerA = *pairA.first;
    net::Stream& a = *pairA.second;
    net::Stream& b = *pairB.first;
    net::Stream& peerB = *pairB.second;
    std::atomic<int64_t> countAToB{0}, countBToA{0};
    std::string seenAToB, seenBToA;

    auto talk = [&]() -> Task<void> {
      EXPECT_FALSE(co_await peerA.write(asBytes("request")));
      EXPECT_FALSE(co_await peerB.write(asBytes("reply!")));
      // Sized for "request" and "reply!". readFull waits for every byte, so it doesn't matter in
      // what chunks the pipe passes them on.
      Bytes atB(7), atA(6);
      EXPECT_FALSE(co_await net::readFull(peerB, atB));
      EXPECT_FALSE(co_await net::readFull(peerA, atA));
      EXPECT_EQ(asText(atB), "request");
      EXPECT_EQ(asText(atA), "reply!");
      (aEndsFirst ? peerA : peerB).close();
      // The other peer sees the end too: the pipe closed its side.
      Bytes rest(1);
      net::Stream& other = aEndsFirst ? peerB : peerA;
      EXPECT_TRUE((co_await other.readSome(rest)).error().is(net::kEOF));
    };

    using namespace asio::experimental::awaitable_operators;
    // talk returns nothing, so the joined result is the pipe's totals alone. Counters and strings
    // are captured by reference and live in this coroutine until both sides are done.
    const PipeTotals totals = co_await (
        PipeObserved(a, b, &countAToB, &countBToA, [&](ByteView c) { seenAToB += asText(c); },
                     [&](ByteView c) { seenBToA += asText(c); }) &&
        talk());
    EXPECT_EQ(totals.aToB, 7);
    EXPECT_EQ(totals.bToA, 6);
    EXPECT_EQ(countAToB.load(), 7);
    EXPECT_EQ(countBToA.load(), 6);
    EXPECT_EQ(seenAToB, "request");
    EXPECT_EQ(seenBToA, "reply!");
    // Both inner ends refuse writes whichever peer hung up, since the pipe closes the two of them
    // itself.
    EXPECT_TRUE((co_await a.write(asBytes("x"))).is(net::kClosed));
    EXPECT_TRUE((co_await b.write(asBytes("x"))).is(net::kClosed));
  });
}

INSTANTIATE_TEST_SUITE_P(Sides, PipeEnds, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "AEndsFirst" : "BEndsFirst"; });

TEST(Pipe, WorksWithoutCountersOrObservers) {
  runTask([](asio::any_io_executor ex) -> Task<void> {
    auto pairA = net::memoryPipe(ex);
    auto pairB = net::memoryPipe(ex);
    net::Stream& peerA = *pairA.first;
    net::Stream& a = *pairA.second;
    net::Stream& b = *pairB.first;
    net::Stream& peerB = *pairB.second;
    Bytes big(300000);
    // Cut to a byte, i * 7 runs through all 256 values before it repeats, so a lost or misplaced
    // chunk shows up in the comparison unless it moves data by a multiple of 256.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
    auto send = [&]() -> Task<void> {
      Bytes got(big.size());
      using namespace asio::experimental::awaitable_operators;
      // Writing and reading have to overlap: if 300000 bytes exceed what the streams hold, a write
      // awaited alone would never finish.
      auto [werr, rerr] = co_await (peerA.write(big) && net::readFull(peerB, got));
      EXPECT_FALSE(werr);
      EXPECT_FALSE(rerr);
      EXPECT_EQ(got, big);
      // The receiving side hangs up here, and that alone must end the pipe, as peerA never closes.
      peerB.close();
    };
    using namespace asio::experimental::awaitable_operators;
    const PipeTotals totals = co_await (PipeObserved(a, b) && send());
    EXPECT_EQ(totals.aToB, static_cast<int64_t>(big.size()));
    EXPECT_EQ(totals.bToA, 0);
  });
}

TEST(Counter, FailedWriteIsObservedButNotCounted) {
  runTask([](asio::any_io_executor ex) -> Task<void> {
    auto [dest, peer] = net::memoryPipe(ex);
    std::atomic<int64_t> n{0};
    std::string seen;
    counter c{*dest, &n, [&](ByteView chunk) { seen += asText(chunk); }};

    // The write completes although nobody reads from peer.
    auto wrote = co_await c.Write(asBytes("abc"));
    CO_ASSERT_TRUE(wrote);
    EXPECT_EQ(*wrote, 3u);
    EXPECT_EQ(n.load(), 3);

    dest->close();
    // The observer gets the chunk even though the write fails, so seen grows to five characters
    // while n stays at 3.
    EXPECT_TRUE((co_await c.Write(asBytes("de"))).error().is(net::kClosed));
    EXPECT_EQ(n.load(), 3);
    EXPECT_EQ(seen, "abcde");
  });
}

}  // namespace
}  // namespace dorv::relay
