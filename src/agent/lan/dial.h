#pragma once

// The importer's side of the LAN path: every address the exporter offers is dialled at once,
// each connection must show the pinned certificate and have its session hello accepted, and
// the best one is kept: a path outside any VPN first, then the quicker TCP connect.

#include <functional>
#include <memory>
#include <string>

#include "agent/sessions/lan_dialer.h"
#include "base/clock.h"
#include "base/task_group.h"

namespace dorv::agent::lan {

inline constexpr size_t kMaxAttempts = 16;

// One authenticated connection and the time its TCP connect took.
struct Connected {
  std::unique_ptr<net::Stream> conn;
  timing::Duration rtt{};
};

// "host:port", an IPv6 host in square brackets.
std::string addressText(const std::string& host, int port);

// One dial, TLS handshake and session hello to `host` (an IP address) and `lan.Port`.
Task<Result<Connected>> lanConnect(Context ctx, std::string host, std::string session,
                                   proto::Lan lan);

// Whether the route to an IP address runs through a VPN.
using RouteTest = std::function<bool(const std::string& ip)>;

// Dials the offered addresses within 2 seconds and keeps the best connection; the others, and
// any that finish late, are closed by tasks of `tasks` (bounded by the same 2 seconds).
Task<LanDialed> lanDial(Context ctx, std::string session, proto::Lan lan, RouteTest viaVpn,
                        TaskGroup& tasks);

}  // namespace dorv::agent::lan
