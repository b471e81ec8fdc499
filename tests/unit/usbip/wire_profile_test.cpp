/*
 * Replays scripted USB/IP conversations into a WireProfile and compares the summary it returns. A
 * conversation is a list of bursts; profile() moves a fake clock forward by each burst's delay,
 * cuts the bytes with a chunker and hands the pieces to the request or reply side. Because time
 * comes from that clock alone, latencies and durations are exact. Most conversations start with
 * the import and its reply, since URBs are expected only after them.
 */
#include "usbip/wire_profile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "usbip_frames.h"

namespace dorv::usbip {
namespace {

using namespace std::chrono_literals;
using frames::Urb;

// Consecutive bytes of one direction, observed `afterMs` after the previous burst.
struct Burst {
  // True for bytes from the importer to the exporter, false for the way back.
  bool request;
  Bytes bytes;
  int afterMs = 0;
};
using Conversation = std::vector<Burst>;

// Splits a burst into the chunks handed to the observer.
using Chunker = std::function<std::vector<ByteView>(ByteView)>;

// The default chunker: a burst arrives in one piece.
std::vector<ByteView> whole(ByteView b) { return {b}; }

// The last piece takes what is left: 10 bytes by 4 give 4, 4 and 2. `k` must be above 0, or the
// loop would not advance. The pieces are views into the burst, which has to outlive them.
Chunker bySize(size_t k) {
  return [k](ByteView b) {
    std::vector<ByteView> out;
    for (size_t at = 0; at < b.size(); at += k) out.push_back(b.subspan(at, std::min(k, b.size() - at)));
    return out;
  };
}

Chunker splitAt(size_t offset) {
  return [offset](ByteView b) {
    // An offset at or past the end leaves the burst whole, so the observer gets no empty second
    // piece.
    if (offset >= b.size()) return std::vector<ByteView>{b};
    return std::vector<ByteView>{b.first(offset), b.subspan(offset)};
  };
}

struct FakeClock {
  timing::Clock::time_point t{};
  WireProfile::Now now() {
    // The returned function holds a pointer to this clock, so the clock must stay in place for as
    // long as the profile uses it.
    return [this] { return t; };
  }
};

ProfileSummary profile(const Conversation& talk, const Chunker& chunker = whole) {
  FakeClock clock;
  WireProfile p(clock.now());
  for (const Burst& burst : talk) {
    // The clock moves once per burst and not per chunk. All the pieces of a burst thus carry the
    // same time, which is what lets different chunkings give equal summaries.
    clock.t += std::chrono::milliseconds(burst.afterMs);
    for (ByteView chunk : chunker(burst.bytes)) {
      if (burst.request) {
        p.ObserveRequest(chunk);
      } else {
        p.ObserveReply(chunk);
      }
    }
  }
  return p.Summary();
}

// Throws when the key is missing or holds a list or table instead of a number, so a changed
// summary fails the test.
int64_t number(const ProfileSummary& s, const std::string& key) { return std::get<int64_t>(s.at(key)); }

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) frames::append(out, p);
  return out;
}

// An IN submit is a bare 48-byte header: `length` is what the importer asks for, and no data
// follows.
Bytes submitIn(uint32_t seq, int32_t length, uint32_t endpoint = 1) {
  return frames::urb({.cmd = kCmdSubmit, .seq = seq, .direction = kDirIn, .endpoint = endpoint, .length = length});
}

// Direction and endpoint are zero in a reply, so its meaning depends on the submit with the same
// seq. For an IN request `data` must hold `length` bytes; for an OUT request it stays empty
// although `length` is set.
Bytes reply(uint32_t seq, int32_t length, ByteView data = {}, int32_t status = 0) {
  return frames::urb({.cmd = kRetSubmit, .seq = seq, .direction = 0, .endpoint = 0, .statusOrFlags = status,
                      .length = length},
                     data);
}

// The start of every session: the import and its successful reply.
Conversation imported(Conversation rest) {
  Conversation talk{{true, frames::importRequest("1-4")}, {false, frames::importReply()}};
  talk.insert(talk.end(), rest.begin(), rest.end());
  return talk;
}

// A mass-storage read, an isochronous transfer, a failed control transfer with an unlink, and
// one request left unanswered.
Conversation recordedSession() {
  // Requests 1 to 3 leave at 0 ms and are answered at 3, 23 and 23 ms. Request 4 leaves at 23 ms
  // and is answered at 7023, request 5 at once, and request 7 never.
  return {
      {true, join({frames::importRequest("1-4"),
                   frames::urb({.seq = 1, .endpoint = 2, .length = 31}, frames::payload(31, "USBC")),
                   submitIn(2, 512), submitIn(3, 13)})},
      {false, frames::importReply()},
      {false, reply(1, 31), 3},
      {false, join({reply(2, 512, frames::payload(512)), reply(3, 13, frames::payload(13, "USBS"))}), 20},
      {true, frames::urb({.seq = 4, .direction = kDirIn, .endpoint = 3, .length = 192, .isoPackets = 3},
                         frames::payload(3 * kIsoDescriptorSize))},
      {false, frames::urb({.cmd = kRetSubmit, .seq = 4, .length = 192, .isoPackets = 3},
                          frames::payload(192 + 3 * kIsoDescriptorSize)),
       7000},
      {true, join({frames::urb({.seq = 5, .endpoint = 0, .length = 31}, frames::payload(31, "USBC")),
                   frames::urb({.cmd = kCmdUnlink, .seq = 6, .statusOrFlags = 5})})},
      {false, join({reply(5, 0, {}, -104), frames::urb({.cmd = kRetUnlink, .seq = 6, .statusOrFlags = -104})})},
      {true, submitIn(7, 512)},
  };
}

TEST(WireProfile, CountsARecordedSession) {
  const Conversation talk = recordedSession();
  int64_t requestBytes = 0, replyBytes = 0;
  // The byte totals are summed from the script itself and include the import exchange as well as
  // the URBs.
  for (const Burst& b : talk) (b.request ? requestBytes : replyBytes) += static_cast<int64_t>(b.bytes.size());

  // The latencies 3, 23, 23, 7000 and 0 add up to 7049. The middle one is 23, so the median is
  // reported as its bucket's bound, 25; the 95th percentile falls on 7000, above the last bound,
  // and gives -1. Just one device error is counted although two replies carry -104: the unlink's
  // reply is not one.
  const ProfileSummary want{
      {"duration_ms", int64_t{7023}},
      {"wire_importer_to_exporter", requestBytes},
      {"wire_exporter_to_importer", replyBytes},
      {"submits", int64_t{6}},
      {"unlinks", int64_t{1}},
      {"submit_replies", int64_t{5}},
      {"pending", int64_t{1}},
      {"peak_pending", int64_t{3}},
      {"device_errors", int64_t{1}},
      {"parse_errors", int64_t{0}},
      {"cbw_signatures", int64_t{1}},  // the same bytes to endpoint 0 are no CBW
      {"csw_signatures", int64_t{1}},
      {"submit_lengths", std::map<int32_t, int64_t>{{13, 1}, {31, 2}, {192, 1}, {512, 2}}},
      {"other_size_requests", int64_t{0}},
      {"latency_ms_upper_bounds", std::vector<int64_t>{1, 5, 10, 25, 50, 100, 250, 500, 1000, 5000}},
      {"latency_counts", std::vector<int64_t>{1, 1, 0, 2, 0, 0, 0, 0, 0, 0, 1}},
      {"latency_p50_ms_upper", int64_t{25}},
      {"latency_p95_ms_upper", int64_t{-1}},
      {"latency_total_ms", int64_t{7049}},
      {"latency_count", int64_t{5}},
  };
  EXPECT_EQ(profile(talk), want);
}

TEST(WireProfile, EveryChunkingGivesTheSameSummary) {
  const Conversation talk = recordedSession();
  const ProfileSummary once = profile(talk);
  size_t longest = 0;
  for (const Burst& b : talk) longest = std::max(longest, b.bytes.size());
  // Going up to the longest burst puts a cut at each offset of each burst: inside headers,
  // payloads and ISO descriptors.
  for (size_t k = 1; k <= longest; ++k) {
    ASSERT_EQ(profile(talk, bySize(k)), once) << "chunks of " << k;
    ASSERT_EQ(profile(talk, splitAt(k)), once) << "split at " << k;
  }
}

struct StopCase {
  const char* name;
  Conversation talk;
  // Expected totals for the whole stream, including the valid request that the test adds at the
  // end.
  int64_t submits = 0;
  int64_t replies = 0;
};

class ScannerStops : public ::testing::TestWithParam<StopCase> {};

// Each stream stops one scanner with one parse error. A valid request follows: it is counted
// only when the request scanner is still running; its bytes are counted in any case.
TEST_P(ScannerStops, OnUnexpectedInput) {
  Conversation talk = GetParam().talk;
  // Sequence number 100 is used by none of the cases, so this request can't fail as a duplicate.
  talk.push_back({true, submitIn(100, 64)});
  int64_t requestBytes = 0, replyBytes = 0;
  for (const Burst& b : talk) (b.request ? requestBytes : replyBytes) += static_cast<int64_t>(b.bytes.size());

  const ProfileSummary s = profile(talk);
  // Exactly one: a scanner that has stopped doesn't report the bytes that follow as further
  // errors.
  EXPECT_EQ(number(s, "parse_errors"), 1);
  EXPECT_EQ(number(s, "submits"), GetParam().submits);
  EXPECT_EQ(number(s, "submit_replies"), GetParam().replies);
  EXPECT_EQ(number(s, "wire_importer_to_exporter"), requestBytes);
  EXPECT_EQ(number(s, "wire_exporter_to_importer"), replyBytes);
}

// Errors on the reply side leave the request scanner running, so the added request counts:
// ReplyLongerThanRequested expects 2 submits. The limit cases fail on the header alone, as no
// payload is sent. In IsoDescriptorsPastLimit the length is exactly the 32 MiB limit, and the 16
// bytes of one descriptor take it over.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScannerStops,
    ::testing::Values(
        StopCase{"DevlistRequest", {{true, frames::opHeader(kOpReqDevlist)}}},
        StopCase{"WrongVersion",
                 {{true, join({frames::opHeader(kOpReqImport, 0, 0x0110), frames::payload(kBusIdSize)})}}},
        StopCase{"FailedImportReply",
                 {{true, frames::importRequest("1-4")}, {false, frames::importReply(1)}}, 1},
        StopCase{"ReplyNeverSubmitted", imported({{false, reply(9, 0)}}), 1},
        StopCase{"LengthAboveLimit", imported({{true, submitIn(1, 0x2000001)}})},
        StopCase{"NegativeLength", imported({{true, submitIn(1, -1)}})},
        StopCase{"EndpointAbove15", imported({{true, submitIn(1, 8, 16)}})},
        StopCase{"DirectionAboveIn",
                 imported({{true, frames::urb({.seq = 1, .direction = 2, .length = 8})}})},
        StopCase{"TooManyIsoPackets",
                 imported({{true, frames::urb({.seq = 1, .direction = kDirIn, .length = 8, .isoPackets = 1025})}})},
        StopCase{"IsoDescriptorsPastLimit",
                 imported({{true, frames::urb({.seq = 1, .direction = kDirOut, .length = 0x2000000, .isoPackets = 1})}})},
        StopCase{"ReplyLongerThanRequested",
                 imported({{true, submitIn(1, 64)}, {false, reply(1, 65, frames::payload(65))}}), 2},
        StopCase{"DuplicateSequenceNumber", imported({{true, join({submitIn(1, 8), submitIn(1, 8)})}}), 2},
        StopCase{"ReplyOnRequestSide", imported({{true, reply(1, 0)}})},
        StopCase{"SubmitOnReplySide", imported({{true, submitIn(1, 8)}, {false, submitIn(1, 8)}}), 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WireProfile, LatencyBucketEdges) {
  struct Case {
    int ms;
    size_t bucket;
  };
  // The bounds are inclusive: 1 ms still belongs to the first bucket, 2 ms to the one up to 5, and
  // 5000 ms to the last bounded one. 5001 ms goes to index 10, the bucket without a bound.
  for (const Case c : {Case{0, 0}, Case{1, 0}, Case{2, 1}, Case{3, 1}, Case{5000, 9}, Case{5001, 10}}) {
    const ProfileSummary s = profile(imported({{true, submitIn(1, 8)}, {false, reply(1, 8, frames::payload(8)), c.ms}}));
    std::vector<int64_t> want(kLatencyBuckets, 0);
    want[c.bucket] = 1;
    EXPECT_EQ(std::get<std::vector<int64_t>>(s.at("latency_counts")), want) << c.ms << " ms";
    // The total keeps the exact milliseconds, not the bucket's bound.
    EXPECT_EQ(number(s, "latency_total_ms"), c.ms);
  }
}

TEST(WireProfile, Quantiles) {
  struct Case {
    const char* name;
    std::vector<int> latenciesMs;
    int64_t p50, p95;
  };
  auto repeat = [](int n, int ms) { return std::vector<int>(static_cast<size_t>(n), ms); };
  auto concat = [](std::vector<int> a, const std::vector<int>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // A quantile is the upper bound of the bucket that holds its rank, rounded up. Of 20 samples the
  // 95th percentile is the 19th, still 1 ms when one is slow; of 19 it is 18.05, so the 19th, and
  // 300 ms gives 500. No samples, or a rank in the open bucket, gives -1.
  const Case cases[] = {
      {"none", {}, -1, -1},
      {"four in the first bucket", repeat(4, 1), 1, 1},
      {"only one above 5000", {6000}, -1, -1},
      {"half slow", concat(repeat(10, 1), repeat(10, 300)), 1, 500},
      {"one slow in twenty", concat(repeat(19, 1), repeat(1, 300)), 1, 1},
      {"one slow in nineteen", concat(repeat(18, 1), repeat(1, 300)), 1, 500},
  };
  for (const Case& c : cases) {
    Conversation talk = imported({});
    uint32_t seq = 1;
    for (int ms : c.latenciesMs) {
      talk.push_back({true, submitIn(seq, 0)});
      // The delay belongs to the reply, and each request is answered before the next is sent, so
      // every latency equals its `ms`.
      talk.push_back({false, reply(seq, 0), ms});
      ++seq;
    }
    const ProfileSummary s = profile(talk);
    EXPECT_EQ(number(s, "latency_p50_ms_upper"), c.p50) << c.name;
    EXPECT_EQ(number(s, "latency_p95_ms_upper"), c.p95) << c.name;
  }
}

// A full table takes no new length but goes on counting those it has: the 65th, 1000, goes to
// other_size_requests, while the second request of length 5 raises its entry to 2.
TEST(WireProfile, LengthTableKeepsSixtyFourEntries) {
  Bytes submits;
  for (int32_t length = 1; length <= 64; ++length) frames::append(submits, submitIn(static_cast<uint32_t>(length), length));
  frames::append(submits, submitIn(65, 1000));  // a 65th length
  frames::append(submits, submitIn(66, 5));     // a length already in the table
  const ProfileSummary s = profile(imported({{true, submits}}));
  const auto& sizes = std::get<std::map<int32_t, int64_t>>(s.at("submit_lengths"));
  EXPECT_EQ(sizes.size(), 64u);
  EXPECT_EQ(sizes.at(5), 2);
  EXPECT_FALSE(sizes.contains(1000));
  EXPECT_EQ(number(s, "other_size_requests"), 1);
}

TEST(WireProfile, PendingRequestsAreBounded) {
  Bytes submits;
  // Nothing is answered, so each submit stays pending. The one past the limit is not counted and
  // stops the scanner with a parse error, which keeps the memory for pending requests bounded.
  for (uint32_t seq = 1; seq <= kMaxPending + 1; ++seq) frames::append(submits, submitIn(seq, 8));
  const ProfileSummary s = profile(imported({{true, submits}}));
  EXPECT_EQ(number(s, "submits"), static_cast<int64_t>(kMaxPending));
  EXPECT_EQ(number(s, "peak_pending"), static_cast<int64_t>(kMaxPending));
  EXPECT_EQ(number(s, "parse_errors"), 1);
}

TEST(WireProfile, SummaryTextIsOneJsonObjectWithSortedKeys) {
  // The keys of submit_lengths are in numeric order although JSON writes them as strings: as text,
  // "192" would come before "31".
  EXPECT_EQ(summaryText(profile(recordedSession())),
            R"({"cbw_signatures":1,"csw_signatures":1,"device_errors":1,"duration_ms":7023,)"
            R"("latency_count":5,"latency_counts":[1,1,0,2,0,0,0,0,0,0,1],)"
            R"("latency_ms_upper_bounds":[1,5,10,25,50,100,250,500,1000,5000],)"
            R"("latency_p50_ms_upper":25,"latency_p95_ms_upper":-1,"latency_total_ms":7049,)"
            R"("other_size_requests":0,"parse_errors":0,"peak_pending":3,"pending":1,)"
            R"("submit_lengths":{"13":1,"31":2,"192":1,"512":2},"submit_replies":5,"submits":6,)"
            R"("unlinks":1,"wire_exporter_to_importer":1373,"wire_importer_to_exporter":486})");
}

}  // namespace
}  // namespace dorv::usbip
