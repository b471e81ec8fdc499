/*
 * Adds up the bytes of each direction of a USB/IP stream, passes every chunk to that direction's
 * scanner and turns the results into a keyed summary and its JSON text. Both scanners count into
 * one shared tally, so a reply can be matched with a request from the other direction. One mutex
 * covers scanners, tally and byte counts, which keeps the numbers of a summary consistent with
 * each other.
 */
#include "usbip/wire_profile.h"

#include <fmt/format.h>

#include <chrono>

namespace dorv::usbip {

// The clock is called through the member, since the parameter has been moved from; this relies on
// now_ being declared before started.
WireProfile::WireProfile(Now now) : now_(std::move(now)), started(now_()) {}

void WireProfile::ObserveRequest(ByteView chunk) {
  std::lock_guard lock(mu);
  reqBytes += static_cast<int64_t>(chunk.size());
  requests.feed(chunk, tally, now_());
}

void WireProfile::ObserveReply(ByteView chunk) {
  std::lock_guard lock(mu);
  repBytes += static_cast<int64_t>(chunk.size());
  replies.feed(chunk, tally, now_());
}

int64_t WireProfile::quantileUpper(int64_t q) const {
  if (tally.latCount == 0) return -1;
  // Rank of the percentile, rounded up: with 3 latencies, q = 50 gives (150 + 99) / 100 = 2, the
  // second smallest.
  const int64_t target = (tally.latCount * q + 99) / 100;
  int64_t sum = 0;
  for (size_t i = 0; i < tally.latency.size(); ++i) {
    sum += tally.latency[i];
    if (sum >= target) return i < kLatencyBoundsMs.size() ? kLatencyBoundsMs[i] : -1;
  }
  return -1;
}

ProfileSummary WireProfile::Summary() const {
  // Held across the quantileUpper calls below, which read the tally without locking; the mutex is
  // not recursive, so they must not lock it again.
  std::lock_guard lock(mu);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now_() - started);
  return {
      {"duration_ms", int64_t{elapsed.count()}},
      {"wire_importer_to_exporter", reqBytes},
      {"wire_exporter_to_importer", repBytes},
      {"submits", tally.submits},
      {"unlinks", tally.unlinks},
      {"submit_replies", tally.returns},
      {"pending", static_cast<int64_t>(tally.pending.size())},
      {"peak_pending", tally.maxLive},
      {"device_errors", tally.errors},
      {"parse_errors", tally.parseErr},
      {"cbw_signatures", tally.cbw},
      {"csw_signatures", tally.csw},
      {"submit_lengths", tally.sizes},
      {"other_size_requests", tally.otherSz},
      {"latency_ms_upper_bounds", std::vector<int64_t>(kLatencyBoundsMs.begin(), kLatencyBoundsMs.end())},
      {"latency_counts", std::vector<int64_t>(tally.latency.begin(), tally.latency.end())},
      {"latency_p50_ms_upper", quantileUpper(50)},
      {"latency_p95_ms_upper", quantileUpper(95)},
      {"latency_total_ms", tally.latTotal},
      {"latency_count", tally.latCount},
  };
}

namespace {
struct ValueText {
  std::string& out;
  void operator()(int64_t v) const { fmt::format_to(std::back_inserter(out), "{}", v); }
  void operator()(const std::vector<int64_t>& list) const {
    fmt::format_to(std::back_inserter(out), "[{}]", fmt::join(list, ","));
  }
  void operator()(const std::map<int32_t, int64_t>& table) const {
    out += '{';
    for (const auto& [length, count] : table) {
      // Only the first entry follows the opening brace directly; later ones follow a count, which
      // ends in a digit.
      if (out.back() != '{') out += ',';
      fmt::format_to(std::back_inserter(out), "\"{}\":{}", length, count);
    }
    out += '}';
  }
};
}  // namespace

std::string summaryText(const ProfileSummary& summary) {
  std::string out = "{";
  for (const auto& [key, value] : summary) {
    if (out.size() > 1) out += ',';
    fmt::format_to(std::back_inserter(out), "\"{}\":", key);
    std::visit(ValueText{out}, value);
  }
  out += '}';
  return out;
}

}  // namespace dorv::usbip
