#include "base/process_exit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <thread>

namespace dorv {
namespace {

// Says so when destroyed at exit; exitNow must not get that far.
struct Noisy {
  ~Noisy() { std::fputs("static destructor ran\n", stderr); }
};

TEST(ExitNow, FlushesOutputAndSkipsStaticDestructors) {
  EXPECT_EXIT(
      {
        static Noisy noisy;
        // A busy thread, as the agent has when a restart is asked for.
        std::thread([] {
          for (;;) std::this_thread::yield();
        }).detach();
        // Fully buffered, as a log file is.
        std::FILE* log = ::fdopen(::dup(STDERR_FILENO), "w");
        std::setvbuf(log, nullptr, _IOFBF, 4096);
        std::fputs("last log line\n", log);
        exitNow(3);
      },
      ::testing::ExitedWithCode(3),
      ::testing::AllOf(::testing::HasSubstr("last log line"),
                       ::testing::Not(::testing::HasSubstr("static destructor ran"))));
}

}  // namespace
}  // namespace dorv
