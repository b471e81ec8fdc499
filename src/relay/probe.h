#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/async.h"
#include "base/context.h"
#include "base/timing.h"

namespace dorv::relay {

// The round trip to an HTTP endpoint in whole milliseconds, 0 when it cannot be reached: up to
// four GETs in sequence, the first only warming up; the fastest of the other three counts. A
// transport error or a status other than 200 ends the probe with 0.
Task<int64_t> probe(Context ctx, std::string url);

// The probe's result from the durations of its counted requests: the smallest, truncated to
// whole milliseconds and raised to 1 (a reachable endpoint never reports 0).
int64_t fastestMillis(std::span<const timing::Duration> samples);

}  // namespace dorv::relay
