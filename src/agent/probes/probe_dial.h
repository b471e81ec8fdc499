#pragma once

// The prober's side of a neighbour probe: the probed computer's LAN listener is dialled on every
// offered address at once, must show the pinned certificate, and must answer the probe hello.

#include <string>
#include <vector>

#include "base/async.h"
#include "base/task_group.h"

namespace dorv::agent::probes {

inline constexpr size_t kMaxProbeAttempts = 16;

struct ProbeTarget {
  std::vector<std::string> addrs;
  int port = 0;
  std::string cert;   // the listener's certificate fingerprint
  std::string token;
};

// One attempt on `host`: TCP, TLS 1.3 pinned to `target.cert`, the probe hello, "OK\n".
Task<bool> probeOne(Context ctx, std::string host, ProbeTarget target);

// True as soon as one attempt succeeds; false when all failed or 4 s passed. The attempts, run
// in `tasks`, are ended when it returns.
Task<bool> probeDial(Context ctx, ProbeTarget target, TaskGroup& tasks);

}  // namespace dorv::agent::probes
