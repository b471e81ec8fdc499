#pragma once

// Bytes a device session carried, both ways, and the rate of the last sample: the server's own
// streams count what they pipe, LAN sessions add what their importer reports.

#include <array>
#include <cstdint>

#include "base/clock.h"

namespace dorv::server {

struct Traffic {
  std::array<int64_t, 2> bytes{};  // importer -> exporter, exporter -> importer
  std::array<int64_t, 2> rate{};   // bytes per second over the last sample
  std::array<int64_t, 2> sampled{};
  timing::TimePoint sampledAt{};

  // Updates `rate` from the bytes since the previous sample; true when it changed.
  bool sample(timing::TimePoint now) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - sampledAt).count();
    std::array<int64_t, 2> next{};
    if (sampledAt != timing::TimePoint{} && elapsed > 0) {
      for (size_t i = 0; i < 2; ++i) next[i] = (bytes[i] - sampled[i]) * 1000 / elapsed;
    }
    sampled = bytes;
    sampledAt = now;
    const bool changed = next != rate;
    rate = next;
    return changed;
  }
};

}  // namespace dorv::server
