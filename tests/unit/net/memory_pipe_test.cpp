/*
 * Checks both ends of an in-memory pipe, each test on a pipe of its own. Bytes must arrive whole
 * and in order through a buffer far smaller than the payload, a close must let buffered bytes
 * drain first, and an expired read deadline must leave the pipe usable.
 */
#include "net/memory_pipe.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "support/run_task.h"

namespace dorv::net {
namespace {

using namespace std::chrono_literals;

using dorv::testing::runTask;

TEST(MemoryPipe, CarriesBytesBothWaysThroughASmallBuffer) {
  runTask([](asio::any_io_executor ex) -> Task<void> {
    auto [a, b] = memoryPipe(ex, 7);
    Bytes sent(100000);
    // The pattern repeats every 256 bytes, which is no multiple of the 7-byte buffer, so one lost
    // or doubled buffer load shifts everything after it and the comparison fails.
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>(i * 31);
    Bytes got(sent.size());
    using namespace asio::experimental::awaitable_operators;
    // Both must run together: 100000 bytes never fit in 7, so a write awaited alone would wait for
    // a reader that has not started.
    auto [werr, rerr] = co_await (a->write(sent) && readFull(*b, got));
    EXPECT_FALSE(werr);
    EXPECT_FALSE(rerr);
    EXPECT_EQ(got, sent);
    EXPECT_FALSE(co_await b->write(asBytes("back")));
    Bytes back(4);
    EXPECT_FALSE(co_await readFull(*a, back));
    EXPECT_EQ(asText(back), "back");
  });
}

TEST(MemoryPipe, CloseGivesEofAfterBufferedBytesAndClosedToTheCloser) {
  runTask([](asio::any_io_executor ex) -> Task<void> {
    auto [a, b] = memoryPipe(ex);
    EXPECT_FALSE(co_await a->write(asBytes("xy")));
    a->close();
    Bytes buf(8);
    auto n = co_await b->readSome(buf);
    CO_ASSERT_TRUE(n);
    EXPECT_EQ(*n, 2u);
    EXPECT_TRUE((co_await b->readSome(buf)).error().is(kEOF));
    EXPECT_TRUE((co_await a->readSome(buf)).error().is(kClosed));
    EXPECT_TRUE((co_await b->write(asBytes("z"))).is(kClosed));
  });
}

TEST(MemoryPipe, ReadDeadlineTimesOut) {
  runTask([](asio::any_io_executor ex) -> Task<void> {
    auto [a, b] = memoryPipe(ex);
    b->setReadDeadline(timing::Clock::now() + 20ms);
    Bytes buf(8);
    EXPECT_TRUE((co_await b->readSome(buf)).error().is(kTimeout));
    // Bytes written later are still delivered once the deadline is lifted.
    b->setReadDeadline(std::nullopt);
    EXPECT_FALSE(co_await a->write(asBytes("late")));
    auto n = co_await b->readSome(buf);
    CO_ASSERT_TRUE(n);
    EXPECT_EQ(*n, 4u);
  });
}

}  // namespace
}  // namespace dorv::net
