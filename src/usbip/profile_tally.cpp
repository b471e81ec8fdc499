#include "usbip/profile_tally.h"

#include <algorithm>

namespace dorv::usbip {

size_t latencyBucket(int64_t ms) {
  return static_cast<size_t>(std::lower_bound(kLatencyBoundsMs.begin(), kLatencyBoundsMs.end(), ms) -
                             kLatencyBoundsMs.begin());
}

void ProfileTally::countLength(int32_t length) {
  // The table stays small however many lengths a device uses; the rest are counted together.
  if (sizes.size() < kMaxSizeEntries || sizes.contains(length)) {
    ++sizes[length];
  } else {
    ++otherSz;
  }
}

void ProfileTally::countLatency(int64_t ms) {
  latTotal += ms;
  ++latCount;
  ++latency[latencyBucket(ms)];
}

}  // namespace dorv::usbip
