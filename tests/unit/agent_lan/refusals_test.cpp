// Refused LAN connections make at most one log line a minute, with the count since the last.

#include <gtest/gtest.h>

#include "agent/lan/refusals.h"
#include "base/clock.h"
#include "support/log_capture.h"

namespace dorv::agent::lan {
namespace {

using namespace std::chrono_literals;

TEST(Refusals, OneLineAMinuteCountingEveryRefusal) {
  timing::ScopedManualClock clock;
  testing::ScopedLogCapture logs;
  Refusals r;
  const Error bad = Error::make("bad hello");
  r.refused("192.0.2.1:5000", bad);
  for (int i = 0; i < 5; ++i) {
    clock->advance(10s);
    r.refused("192.0.2.1:5001", bad);
  }
  ASSERT_EQ(logs->withMessage("LAN direct refused").size(), 1u) << "the first is always said";
  clock->advance(10s);  // 60 s after the first line
  r.refused("192.0.2.9:7000", bad);
  auto lines = logs->withMessage("LAN direct refused");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(std::get<int64_t>(*testing::LogCapture::attr(lines[0], "count")), 1);
  EXPECT_EQ(std::get<int64_t>(*testing::LogCapture::attr(lines[1], "count")), 6);
  EXPECT_EQ(std::get<std::string>(*testing::LogCapture::attr(lines[1], "from")), "192.0.2.9:7000");
}

}  // namespace
}  // namespace dorv::agent::lan
