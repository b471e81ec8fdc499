// The pairing page goes to the computer's default browser through its URL handler.

#include <gtest/gtest.h>

#include "agent/pairing/open_browser.h"
#include "base/files.h"
#include "support/sim_world.h"
#include "support/wait_until.h"

namespace dorv::agent::pairing {
namespace {

using namespace std::chrono_literals;

TEST(OpenBrowser, StartsTheUrlHandlerOfSystem32) {
  dorv::testing::SimWorld pc;
  ASSERT_FALSE(openBrowser("https://example.test/pair?code=AB12"));
  // The simulated rundll32 records what it opened; it runs detached.
  EXPECT_TRUE(dorv::testing::waitUntil([&] {
    return readFile(pc.root() + "/state/opened.log").valueOr("").find("https://example.test/pair?code=AB12") !=
           std::string::npos;
  }, 10s));
}

}  // namespace
}  // namespace dorv::agent::pairing
