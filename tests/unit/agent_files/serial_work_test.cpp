#include "agent/files/serial_work.h"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <atomic>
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

}  // namespace
}  // namespace dorv::agent::files
