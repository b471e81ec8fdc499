#include "agent/files/serial_work.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/task_group.h"
#include "support/run_task.h"

namespace dorv::agent::files {
namespace {

// Several callers at once, as a copy job's block workers are: each piece runs alone, in the
// order the pieces were given, and each caller gets its own piece's result, a throw included.
TEST(SerialWork, RunsPiecesOneAtATimeInOrderWithTheirOwnResults) {
  constexpr int kCallers = 4, kPieces = 40;
  SerialWork work;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::mutex mu;
  std::vector<int> ran;  // piece numbers, as they ran
  int given = 0;
  int wrongResults = 0;

  auto piece = [&](int number) -> std::function<Error()> {
    return [&, number]() -> Error {
      if (inside.fetch_add(1) != 0) overlapped = true;
      // Long enough for another lane thread to come in if the queue let it.
      for (int i = 0; i < 200; ++i) std::this_thread::yield();
      {
        std::lock_guard lock(mu);
        ran.push_back(number);
      }
      inside.fetch_sub(1);
      if (number % 7 == 3) throw std::runtime_error("piece " + std::to_string(number));
      return number % 2 ? Error::make("odd " + std::to_string(number)) : Error();
    };
  };
  auto caller = [&]() -> Task<void> {
    for (int p = 0; p < kPieces; ++p) {
      const int number = given++;
      const Error err = co_await work.run(piece(number));
      const std::string want = number % 7 == 3   ? "piece " + std::to_string(number)
                               : number % 2 ? "odd " + std::to_string(number)
                                            : "";
      if (err.message() != want) ++wrongResults;
    }
  };
  testing::runTask([&](asio::any_io_executor executor) -> Task<void> {
    TaskGroup callers(executor, "callers");
    for (int c = 0; c < kCallers; ++c) callers.spawn("caller", caller());
    co_await callers.join();
  });

  EXPECT_FALSE(overlapped);
  EXPECT_EQ(wrongResults, 0);
  ASSERT_EQ(ran.size(), static_cast<size_t>(kCallers * kPieces));
  for (size_t i = 0; i < ran.size(); ++i) EXPECT_EQ(ran[i], static_cast<int>(i)) << "at " << i;
}

// A piece may throw what no std::exception is; its caller still gets an error back, and the
// queue still runs the pieces given after it.
TEST(SerialWork, APieceThrowingAnythingEndsWithAnErrorAndTheQueueGoesOn) {
  asio::io_context io;
  SerialWork work;  // after the context: what it still holds at the end is let go while it lives
  std::vector<std::string> results;
  auto caller = [&](std::function<Error()> piece) -> Task<void> {
    results.push_back((co_await work.run(std::move(piece))).message());
  };
  asio::co_spawn(io, caller([]() -> Error { throw 42; }), asio::detached);
  asio::co_spawn(io, caller([] { return Error::make("after it"); }), asio::detached);
  // A bound only for the fault, under which the second caller would wait for ever.
  io.run_for(std::chrono::seconds(5));
  ASSERT_EQ(results.size(), 2u);
  EXPECT_NE(results[0], "");
  EXPECT_EQ(results[1], "after it");
}

}  // namespace
}  // namespace dorv::agent::files
