#pragma once

// The bytes a session moves over the LAN, counted where they pass and reported to the server
// as "bytes" states: import sessions count in their pipes, file imports in their connections.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "agent/control/agent.h"
#include "net/stream.h"

namespace dorv::agent {

// Since the last report. The reporter swaps them to zero, so they are only ever added to.
struct LanBytes {
  std::atomic<int64_t> out{0};  // importer to exporter
  std::atomic<int64_t> in{0};   // exporter to importer
};

// Every 2 s, and once more when `done` ends: the counts since the previous report, unless both
// are zero. Ends after that last report.
Task<void> reportLanBytes(Agent& agent, std::string session, int64_t gen, std::shared_ptr<LanBytes> bytes,
                          Context done);

// `conn` with every byte it writes added to `out` and every byte it reads to `in`.
std::unique_ptr<net::Stream> countedLan(std::unique_ptr<net::Stream> conn, std::shared_ptr<LanBytes> bytes);

}  // namespace dorv::agent
