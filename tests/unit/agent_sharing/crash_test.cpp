/*
 * Checks that the shares file survives its writer being killed. The test fills the store, then
 * repeatedly runs shares_writer on the same file until a timeout kills it, and loads the file
 * after each kill. The writer only touches ids of its own, so the seeded ids must be there
 * whichever save was the last to finish.
 */
#include <gtest/gtest.h>

#include "fixture.h"
#include "platform/host.h"
#include "platform/path.h"

namespace dorv::agent {
namespace {

using testing::SharesFolder;

// shares_writer lives beside the test program.
std::string writerPath() {
  auto self = plat::host().env->exePath();
  std::string dir(plat::path::dir(self ? *self : std::string()));
#ifdef _WIN32
  return plat::path::join({dir, "shares_writer.exe"});
#else
  return plat::path::join({dir, "shares_writer"});
#endif
}

TEST_F(SharesFolder, AKillDuringAWriteLeavesTheOldFileOrTheNewOne) {
  // Large enough that a kill often lands inside a write.
  constexpr int kShared = 4000;
  {
    auto shares = Shares::load(file());
    for (int i = 0; i < kShared; ++i)
      shares->adoptPersisted({"USB\\VID_0781&PID_5567\\SERIAL" + std::to_string(i)});
    std::vector<proto::Device> none;
    // Even an empty inventory completes the adoption and writes the file.
    shares->filter(none, {});
  }
  for (int round = 0; round < 25; ++round) {
    // The runner kills the writer (SIGKILL, TerminateProcess) when the time is up.
    plat::RunRequest request{.program = writerPath(),
                             .args = {file()},
                             .timeout = std::chrono::milliseconds(60 + 37 * round % 400)};
    plat::RunOutcome outcome = plat::host().runner->run(request, Context::background());
    ASSERT_TRUE(outcome.started) << outcome.sysErr.message();
    ASSERT_TRUE(outcome.timedOut) << outcome.out;

    auto shares = Shares::load(file());
    ASSERT_FALSE(warned("shares: torn file, nothing counts as shared until shared again"))
        << "round " << round;
    for (int i : {0, kShared / 2, kShared - 1}) {
      ASSERT_TRUE(shares->has("USB\\VID_0781&PID_5567\\SERIAL" + std::to_string(i)))
          << "round " << round;
    }
  }
}

}  // namespace
}  // namespace dorv::agent
