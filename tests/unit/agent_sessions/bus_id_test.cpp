/*
 * Runs a table of strings through validBusId, which must judge the whole string: a trailing
 * newline, a leading space or a dangling dot is enough to reject it.
 */
#include "agent/sessions/bus_id.h"

#include <gtest/gtest.h>

namespace dorv::agent {
namespace {

TEST(BusId, ABusAPortAndUpToFiveDottedPortsOfOneToThreeDigits) {
  struct Case {
    std::string busid;
    bool valid;
  };
  // 1-1.2.3.4.5.6 has five dotted ports and passes; 1-4.2.3.4.5.6.7 has six and fails.
  const std::vector<Case> cases = {
      {"1-4", true},           {"2-1.3", true},          {"1-4.2.3", true},
      {"123-456", true},       {"1-1.2.3.4.5.6", true},  {"1-4.2.3.4.5.6.7", false},
      {"01234-1", false},      {"1-1234", false},        {"", false},
      {"1", false},            {"1-", false},            {"-1", false},
      {"1-4.", false},         {"1-4..2", false},        {"a-1", false},
      {"1-4\n", false},        {" 1-4", false},          {"1-4 ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validBusId(c.busid), c.valid) << c.busid;
}

}  // namespace
}  // namespace dorv::agent
