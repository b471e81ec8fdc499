#pragma once

// What the wire profile counts, shared by the scanners of both directions: a reply is matched
// with the request the other scanner recorded.

#include <array>
#include <cstdint>
#include <map>
#include <unordered_map>

#include "base/timing.h"

namespace dorv::usbip {

inline constexpr size_t kMaxPending = 4096;
inline constexpr size_t kMaxSizeEntries = 64;

// Upper bounds of the latency buckets in milliseconds; one more bucket counts everything above.
inline constexpr std::array<int64_t, 10> kLatencyBoundsMs = {1, 5, 10, 25, 50, 100, 250, 500, 1000, 5000};
inline constexpr size_t kLatencyBuckets = kLatencyBoundsMs.size() + 1;

// The bucket of a latency: the first whose bound is not below it.
size_t latencyBucket(int64_t ms);

struct profilePending {
  timing::Clock::time_point at;
  uint32_t direction = 0;
  uint32_t endpoint = 0;
  int32_t length = 0;
};

struct ProfileTally {
  std::unordered_map<uint32_t, profilePending> pending;
  int64_t submits = 0;
  int64_t unlinks = 0;
  int64_t returns = 0;
  int64_t errors = 0;
  int64_t cbw = 0;
  int64_t csw = 0;
  int64_t parseErr = 0;
  int64_t maxLive = 0;
  std::map<int32_t, int64_t> sizes;
  int64_t otherSz = 0;
  std::array<int64_t, kLatencyBuckets> latency{};
  int64_t latTotal = 0;
  int64_t latCount = 0;

  void countLength(int32_t length);
  void countLatency(int64_t ms);
};

}  // namespace dorv::usbip
