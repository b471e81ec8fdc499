// The mDNS messages: what we send, byte for byte where it matters, and the parser against
// compressed names, pointer loops, over-long names and records cut short.

#include <gtest/gtest.h>

#include "agent/mdns/mdns_wire.h"

namespace dorv::agent::mdns {
namespace {

const std::string kId = "0123456789abcdef";

// Takes ints so that callers can mix characters, shifts and sums without narrowing errors in the
// braces; values are cut to their low byte.
std::vector<uint8_t> bytes(std::initializer_list<int> list) {
  std::vector<uint8_t> out;
  for (int b : list) out.push_back(static_cast<uint8_t>(b));
  return out;
}

// The twelve-byte DNS header: id 0, flags high byte first, then the question, answer, authority
// and additional counts. The counts fill just the low byte, so they must stay below 256.
std::vector<uint8_t> header(int flags, int questions, int answers) {
  return bytes({0, 0, flags >> 8, flags & 0xff, 0, questions, 0, answers, 0, 0, 0, 0});
}

void append(std::vector<uint8_t>& to, const std::vector<uint8_t>& more) { to.insert(to.end(), more.begin(), more.end()); }

TEST(MdnsWire, TheQueryAsksForThePtrOfOurService) {
  auto q = mdnsQuery();
  auto want = header(0, 1, 0);
  mdnsName(want, "_dorv._tcp.local");
  // Type 12 is PTR and class 1 is IN. The query is the twelve-byte header, the name and these four
  // bytes, with nothing after them.
  append(want, bytes({0, 12, 0, 1}));
  EXPECT_EQ(q, want);
  auto parsed = mdnsParse(q);
  ASSERT_TRUE(parsed.ok());
  EXPECT_TRUE(parsed->queryForUs);
  EXPECT_TRUE(parsed->records.empty());
}

TEST(MdnsWire, AnAnnouncementCarriesAPtrAndAnSrvWithThePort) {
  auto a = mdnsAnnounce(kId, 3242, 120);
  auto want = header(0x8400, 0, 2);
  mdnsName(want, "_dorv._tcp.local");
  append(want, bytes({0, 12, 0, 1, 0, 0, 0, 120, 0, 35}));  // 16 + 1 + 18 name bytes
  mdnsName(want, kId + "._dorv._tcp.local");
  mdnsName(want, kId + "._dorv._tcp.local");
  // Type 33 is SRV; 0x80 in the class is the mDNS cache-flush bit, which the shared PTR record
  // above does not carry. The data length is 6 bytes of priority, weight and port plus the 24-byte
  // target name: 1 + 16 for the id, 1 + 5 for "local" and the closing zero.
  append(want, bytes({0, 33, 0x80, 1, 0, 0, 0, 120, 0, 6 + 24, 0, 0, 0, 0, 3242 >> 8, 3242 & 0xff}));
  mdnsName(want, kId + ".local");
  EXPECT_EQ(a, want);
  auto parsed = mdnsParse(a);
  ASSERT_TRUE(parsed.ok());
  EXPECT_FALSE(parsed->queryForUs);
  // Two records go in and one comes out: the PTR yields no entry, since id, port and ttl are taken
  // from the SRV record.
  ASSERT_EQ(parsed->records.size(), 1u);
  EXPECT_EQ(parsed->records[0].id, kId);
  EXPECT_EQ(parsed->records[0].port, 3242);
  EXPECT_EQ(parsed->records[0].ttl, 120u);
  EXPECT_EQ(mdnsParse(mdnsAnnounce(kId, 3242, 0))->records[0].ttl, 0u) << "the goodbye";
}

TEST(MdnsWire, CompressedNamesAreFollowedAndLowered) {
  // A PTR record named "_DORV._tcp.local" (at 12) pointing ahead to the SRV record's name: the
  // instance label and a pointer back to 12.
  auto p = header(0x8400, 0, 2);
  mdnsName(p, "_DORV._tcp.local");
  // The name that follows starts 12 bytes on: type, class, ttl and length take 10 and the pointer
  // itself 2. With 12 header bytes and an 18-byte name before it, that is 30 + 12 = 42, which fits
  // the pointer's low byte.
  const int instanceAt = static_cast<int>(p.size()) + 12;
  append(p, bytes({0, 12, 0, 1, 0, 0, 0, 60, 0, 2, 0xc0, instanceAt}));
  p.push_back(16);
  p.insert(p.end(), kId.begin(), kId.end());
  append(p, bytes({0xc0, 12}));
  auto name = readName(p, instanceAt);
  ASSERT_TRUE(name.ok());
  EXPECT_EQ(name->text, kId + "._dorv._tcp.local");
  // The text runs on through the pointer, but reading resumes behind the two pointer bytes at the
  // place where the name began, not where the pointer led.
  EXPECT_EQ(name->next, p.size()) << "just after the first pointer";
  // The data length of 6 covers priority, weight and port without a target name, and the record
  // still counts. The port is 0x1f90, which is 8080.
  append(p, bytes({0, 33, 0, 1, 0, 0, 0, 60, 0, 6, 0, 0, 0, 0, 0x1f, 0x90}));
  auto parsed = mdnsParse(p);
  ASSERT_TRUE(parsed.ok());
  ASSERT_EQ(parsed->records.size(), 1u);
  EXPECT_EQ(parsed->records[0].port, 8080);
  EXPECT_EQ(parsed->records[0].ttl, 60u);
}

// Two digits make one byte; an odd last digit would be dropped.
std::vector<uint8_t> fromHex(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// What python3-zeroconf sends when it registers an instance: PTR, SRV, TXT and A, compressed.
TEST(MdnsWire, ZeroconfsAnnouncementGivesItsInstance) {
  const auto packet = fromHex(
      "000084000000000400000000055f646f7276045f746370056c6f63616c00000c"
      "00010000007800131066656463626139383736353433323130c00cc028002180"
      "01000000780019000000000caa1066656463626139383736353433323130c017"
      "c0280010800100000078000100c04d00018001000000780004c6120003");
  auto parsed = mdnsParse(packet);
  ASSERT_TRUE(parsed.ok());
  ASSERT_EQ(parsed->records.size(), 1u);
  EXPECT_EQ(parsed->records[0].id, "fedcba9876543210");
  EXPECT_EQ(parsed->records[0].port, 3242);
  EXPECT_EQ(parsed->records[0].ttl, 120u);
}

struct BadName {
  std::string name;
  std::vector<uint8_t> packet;  // the name starts at 0
};

// One-letter labels keep the name short: 34 of them take 69 bytes, far below the 255 a DNS name
// may have, so a refusal comes from the number of labels and not from the length.
std::vector<uint8_t> labels(int n) {
  std::vector<uint8_t> out;
  for (int i = 0; i < n; ++i) append(out, bytes({1, 'a'}));
  out.push_back(0);
  return out;
}

// A chain of `n` pointers, each to the next, ending in the root name.
std::vector<uint8_t> pointers(int n) {
  // Pointer i sits at offset 2i and leads to 2(i + 1); the last leads to 2n, where the closing
  // zero stands. The offset has to fit one byte, so n may be at most 127.
  std::vector<uint8_t> out;
  for (int i = 0; i < n; ++i) append(out, bytes({0xc0, 2 * (i + 1)}));
  out.push_back(0);
  return out;
}

class BadNames : public ::testing::TestWithParam<BadName> {};

TEST_P(BadNames, AreMalformed) {
  auto got = readName(GetParam().packet, 0);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "mdns: malformed");
}

// A length byte of 64 has the top bits 01, which is neither a label (up to 63) nor a pointer (0xc0
// and above). The last case points to offset 64 in a packet of two bytes.
INSTANTIATE_TEST_SUITE_P(
    Names, BadNames,
    ::testing::Values(BadName{"PointerLoop", bytes({0xc0, 0})},
                      BadName{"EighteenPointers", pointers(18)},
                      BadName{"ThirtyFourLabels", labels(34)},
                      BadName{"LabelPastTheEnd", bytes({5, 'a', 'b'})},
                      BadName{"NoEnd", bytes({1, 'a'})},
                      BadName{"ReservedLength", bytes({64, 'a', 0})},
                      BadName{"HalfAPointer", bytes({0xc0})},
                      BadName{"PointerPastTheEnd", bytes({0xc0, 0x40})}),
    [](const auto& info) { return info.param.name; });

// The other side of the EighteenPointers and ThirtyFourLabels cases: one fewer of each is still
// read, which pins both limits exactly.
TEST(MdnsWire, TheLimitsThemselvesAreAllowed) {
  EXPECT_TRUE(readName(pointers(17), 0).ok());
  EXPECT_TRUE(readName(labels(33), 0).ok());
}

TEST(MdnsWire, ARecordCutShortSpoilsThePacket) {
  auto two = mdnsAnnounce(kId, 3242, 120);
  ASSERT_EQ(mdnsParse(two)->records.size(), 1u);
  // Drops the closing zero of the SRV target, so the record declares 30 data bytes and 29 are
  // left. The PTR before it is whole, yet the parse fails instead of returning what it had.
  two.pop_back();
  EXPECT_FALSE(mdnsParse(two).ok());
  EXPECT_FALSE(mdnsParse(bytes({0, 0, 0x84})).ok()) << "shorter than a header";
  auto q = mdnsQuery();
  // Cuts the class off the question, so questions are checked for length as well as records.
  q.resize(q.size() - 2);
  EXPECT_FALSE(mdnsParse(q).ok());
}

TEST(MdnsWire, OnlySrvRecordsOfSixteenHexDigitInstancesCount) {
  // In order: upper case, one digit short, one digit too many, and sixteen characters ending in a
  // non-hex letter. The last three leave a valid packet with no records, not an error.
  for (const std::string id : {"0123456789ABCDEF", "0123456789abcde", "0123456789abcdefa", "0123456789abcdeg"}) {
    auto p = mdnsAnnounce(id, 3242, 120);
    auto parsed = mdnsParse(p);
    ASSERT_TRUE(parsed.ok()) << id;
    if (id == "0123456789ABCDEF") {
      ASSERT_EQ(parsed->records.size(), 1u) << "names are compared lowered";
      EXPECT_EQ(parsed->records[0].id, "0123456789abcdef");
    } else {
      EXPECT_TRUE(parsed->records.empty()) << id;
    }
  }
  // A query for another service, or a response to ours, asks nothing of us.
  auto other = header(0, 1, 0);
  mdnsName(other, "_http._tcp.local");
  append(other, bytes({0, 12, 0, 1}));
  EXPECT_FALSE(mdnsParse(other)->queryForUs);
  auto any = header(0, 1, 0);
  mdnsName(any, "_dorv._tcp.local");
  // Type 255 asks for records of any type, which includes our PTR, so it has to be answered too.
  append(any, bytes({0, 255, 0, 1}));
  EXPECT_TRUE(mdnsParse(any)->queryForUs);
}

}  // namespace
}  // namespace dorv::agent::mdns
