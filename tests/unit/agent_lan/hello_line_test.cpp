// The LAN hello lines: what the listener reads, accepts and refuses before any session data.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "agent/lan/hello_line.h"
#include "net/memory_pipe.h"
#include "support/run_task.h"

namespace dorv::agent::lan {
namespace {

const std::string kId(32, 'a');
const std::string kKey(64, '0');

struct HelloCase {
  std::string name;
  std::string line;
  bool ok;
  std::string session = {};  // for a session hello
  std::string token = {};    // for a probe hello
};

class HelloParse : public ::testing::TestWithParam<HelloCase> {};

TEST_P(HelloParse, ReadsOrRefuses) {
  const auto& c = GetParam();
  auto hello = parseHello(c.line);
  ASSERT_EQ(hello.ok(), c.ok) << c.line;
  if (!c.ok) {
    EXPECT_TRUE(hello.error().is(kBadHello));
    return;
  }
  if (!c.token.empty()) {
    ASSERT_TRUE(std::holds_alternative<ProbeHello>(*hello));
    EXPECT_EQ(std::get<ProbeHello>(*hello).token, c.token);
  } else {
    ASSERT_TRUE(std::holds_alternative<SessionHello>(*hello));
    EXPECT_EQ(std::get<SessionHello>(*hello).session, c.session);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Lines, HelloParse,
    ::testing::Values(
        HelloCase{"Session", "DORV-LAN1 " + kId + " " + kKey, true, kId},
        HelloCase{"ExtraWhiteSpace", "DORV-LAN1  " + kId + "\t" + kKey, true, kId},
        HelloCase{"TrailingTextIgnored", "DORV-LAN1 " + kId + " " + kKey + " more", true, kId},
        HelloCase{"KeyOf31", "DORV-LAN1 " + kId + " " + std::string(31, 'b'), false},
        HelloCase{"KeyOf65", "DORV-LAN1 " + kId + " " + std::string(65, 'b'), false},
        HelloCase{"UpperCaseKey", "DORV-LAN1 " + kId + " " + std::string(32, 'B'), false},
        HelloCase{"UpperCaseSession", "DORV-LAN1 " + std::string(32, 'A') + " " + kKey, false},
        HelloCase{"NotHex", "DORV-LAN1 " + kId + " " + std::string(32, 'g'), false},
        HelloCase{"TwoWords", "DORV-LAN1 " + kId, false},
        HelloCase{"WrongWord", "DORV-LAN2 " + kId + " " + kKey, false},
        HelloCase{"Empty", "", false},
        HelloCase{"Probe", "DORV-PROBE1 " + kKey, true, "", kKey},
        HelloCase{"ProbeTrimmed", "DORV-PROBE1  " + kKey + " ", true, "", kKey},
        HelloCase{"ProbeWithoutSpace", "DORV-PROBE1", false}),
    [](const auto& info) { return info.param.name; });

TEST(HelloLine, SessionLineIsWhatTheListenerReads) {
  EXPECT_EQ(sessionHelloLine(kId, kKey), "DORV-LAN1 " + kId + " " + kKey + "\n");
  auto hello = parseHello(sessionHelloLine(kId, kKey));
  ASSERT_TRUE(hello.ok());
  EXPECT_EQ(std::get<SessionHello>(*hello).key, kKey);
}

struct KeyCase {
  std::string name;
  std::string stored;
  std::string given;
  bool match;
};

class KeyCheck : public ::testing::TestWithParam<KeyCase> {};

TEST_P(KeyCheck, MatchesOnlyTheWholeKey) {
  EXPECT_EQ(keyMatches(GetParam().stored, GetParam().given), GetParam().match);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, KeyCheck,
    ::testing::Values(KeyCase{"Same", kKey, kKey, true},
                      KeyCase{"OneCharacterWrong", kKey, kKey.substr(0, 63) + "1", false},
                      KeyCase{"FirstCharacterWrong", kKey, "1" + kKey.substr(1), false},
                      KeyCase{"LongerThanStored", std::string(32, 'c'), std::string(33, 'c'), false},
                      KeyCase{"PrefixOfStored", kKey, kKey.substr(0, 32), false},
                      KeyCase{"StoredTooShort", std::string(31, 'c'), std::string(31, 'c'), false},
                      KeyCase{"NoStoredKey", "", "", false}),
    [](const auto& info) { return info.param.name; });

// Writes `sent` into one end of a pipe and reads a line of at most 160 bytes from the other.
Result<std::string> lineFrom(const std::string& sent, std::string* rest = nullptr) {
  Result<std::string> out = Error::make("not read");
  testing::runTask([&](auto ex) -> Task<void> {
    auto [near, far] = net::memoryPipe(ex);
    const ByteView bytes = asBytes(sent);
    Error written = co_await near->write(bytes);
    CO_ASSERT_FALSE(written);
    near->close();
    out = co_await readLine(*far, kHelloLimit);
    if (rest) {
      std::array<uint8_t, 256> buf{};
      std::span<uint8_t> room(buf);
      auto n = co_await far->readSome(room);
      *rest = n ? std::string(asText(ByteView(buf.data(), *n))) : "";
    }
  });
  return out;
}

TEST(ReadLine, TakesNothingAfterTheLineFeed) {
  std::string rest;
  auto line = lineFrom("hello\nsession bytes", &rest);
  ASSERT_TRUE(line.ok());
  EXPECT_EQ(*line, "hello");
  EXPECT_EQ(rest, "session bytes");
}

TEST(ReadLine, Accepts159BytesAndItsLineFeed) {
  auto line = lineFrom(std::string(159, 'x') + "\n");
  ASSERT_TRUE(line.ok());
  EXPECT_EQ(line->size(), 159u);
}

TEST(ReadLine, RefusesALineOf160Bytes) {
  auto line = lineFrom(std::string(160, 'x') + "\n");
  ASSERT_FALSE(line.ok());
  EXPECT_TRUE(line.error().is(kLineTooLong));
}

TEST(ReadLine, AnEndBeforeTheLineFeedIsTheReadError) {
  auto line = lineFrom("DORV-LAN1 half");
  ASSERT_FALSE(line.ok());
  EXPECT_TRUE(line.error().is(net::kEOF));
}

}  // namespace
}  // namespace dorv::agent::lan
