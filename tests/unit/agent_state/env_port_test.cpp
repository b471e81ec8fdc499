/*
 * Runs envPort over values of one environment variable, each with its own fake host and log sink.
 * A whole decimal number from 1 to 65535 is taken; an unset or empty variable gives the default
 * 3242 silently, and other text gives it with a warning.
 */
#include "agent/state/env_port.h"

#include <gtest/gtest.h>

#include "fixture.h"

namespace dorv::agent {
namespace {

TEST(EnvPort, TakesAPortNumberAndIgnoresAnythingElse) {
  struct Case {
    std::optional<std::string> value;
    uint16_t want;
    bool warned;
  };
  const Case cases[] = {
      {std::nullopt, 3242, false}, {"", 3242, false},     {"4001", 4001, false},
      {"65535", 65535, false},     {"1", 1, false},       {"0", 3242, true},
      {"65536", 3242, true},       {"-5", 3242, true},    {"40x", 3242, true},
      {" 4001", 3242, true},       {"port", 3242, true},
  };
  for (const auto& c : cases) {
    auto env = std::make_shared<testing::FakeEnv>();
    if (c.value) env->vars["DORV_LAN_PORT"] = *c.value;
    auto h = std::make_shared<plat::Host>();
    h->env = env;
    plat::ScopedHost scoped(h);
    auto logs = std::make_shared<testing::CaptureSink>();
    auto previous = log::sink();
    log::setSink(logs);

    EXPECT_EQ(envPort("DORV_LAN_PORT", 3242), c.want) << c.value.value_or("(unset)");
    EXPECT_EQ(logs->has("WARN no port number in the environment"), c.warned) << c.value.value_or("(unset)");
    // The checks above are EXPECT, which does not leave the function, so the old sink is put back
    // even after a mismatch.
    log::setSink(previous);
  }
}

}  // namespace
}  // namespace dorv::agent
