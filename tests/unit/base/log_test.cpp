/*
 * Checks how a log record is turned into a line of text and which records reach a sink. The two
 * format tests build a record by hand and match the whole line against a regular expression, so
 * only the clock part is free to vary. The sink test goes through the global log functions
 * instead, with its own sink installed for three calls.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <regex>

namespace dorv {
namespace {

using namespace std::chrono_literals;

log::Record record(std::vector<log::Attr> attrs) {
  return {std::chrono::system_clock::now(), log::Level::Warn, "control channel lost",
          std::move(attrs)};
}

TEST(Log, TextLineQuotesOnlyWhereNeeded) {
  // One value per quoting case: a space, an empty string, an equals sign or a double quote brings
  // quotes, while EOF, 3 and true stay bare. The 300 s duration is written as 5m0s.
  std::string line = log::formatText(record({{"err", Error::make("EOF")},
                                             {"in", 300s},
                                             {"server", "wss://a b"},
                                             {"n", 3},
                                             {"ok", true},
                                             {"empty", ""},
                                             {"eq", "a=b"},
                                             {"q", "say \"hi\""}}));
  std::regex shape(
      R"(time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) level=WARN msg="control channel lost" )"
      R"(err=EOF in=5m0s server="wss://a b" n=3 ok=true empty="" eq="a=b" q="say \\"hi\\""\n)");
  EXPECT_TRUE(std::regex_match(line, shape)) << line;
}

TEST(Log, ConsoleLine) {
  std::string line = log::formatConsole(record({{"k", "v"}}));
  std::regex shape(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d WARN control channel lost k=v\n)");
  EXPECT_TRUE(std::regex_match(line, shape)) << line;
}

TEST(Log, SinkDropsRecordsBelowItsLevel) {
  std::vector<std::string> lines;
  auto sink = std::make_shared<log::LineSink>(
      log::LineSink::Form::Text, [&](std::string_view l) { lines.emplace_back(l); });
  auto previous = log::sink();
  log::setSink(sink);
  log::debug("hidden");
  log::info("dorv-agent", {{"version", "0.6.49"}});
  // The old sink goes back before the assertions, because a failing ASSERT_EQ leaves the test at
  // once and the installed sink refers to the local lines.
  log::setSink(previous);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=INFO msg=dorv-agent version=0.6.49"), std::string::npos);
}

}  // namespace
}  // namespace dorv
