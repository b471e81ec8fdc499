#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/timing.h"
#include "usbip/profile_tally.h"
#include "usbip/stream_scanner.h"

namespace dorv::usbip {

// One value of the summary: a count, a list (bucket bounds and counts) or a table of transfer
// lengths with their counts.
using SummaryValue = std::variant<int64_t, std::vector<int64_t>, std::map<int32_t, int64_t>>;
using ProfileSummary = std::map<std::string, SummaryValue>;

// The summary as one compact JSON object with sorted keys, for a log attribute.
std::string summaryText(const ProfileSummary& summary);

// A passive observer of both directions of one import stream: counts requests, replies, device
// errors and latencies without changing or delaying a byte. Thread-safe: the two copy tasks of
// the pipe and the session task call it concurrently.
class WireProfile {
 public:
  using Now = std::function<timing::Clock::time_point()>;

  // `now` is the clock for latencies and the duration; tests pass their own.
  explicit WireProfile(Now now = timing::Clock::now);

  // Importer to exporter.
  void ObserveRequest(ByteView chunk);
  // Exporter to importer. A reply is matched only with a request observed before it.
  void ObserveReply(ByteView chunk);

  // The counts under their log keys (20 of them).
  ProfileSummary Summary() const;

 private:
  // The upper bound of the bucket holding the q-th percentile; -1 when there is no latency or it
  // falls in the open-ended bucket.
  int64_t quantileUpper(int64_t q) const;

  mutable std::mutex mu;
  Now now_;
  streamScanner requests{true};
  streamScanner replies{false};
  ProfileTally tally;
  timing::Clock::time_point started;
  int64_t reqBytes = 0;
  int64_t repBytes = 0;
};

}  // namespace dorv::usbip
