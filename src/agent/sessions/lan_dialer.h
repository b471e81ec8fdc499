#pragma once

// How an import reaches the exporting computer directly over the LAN. The LAN subsystem
// provides the dialer; without one (or without an offer) nothing is dialled and the import
// goes through a relay or the server.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/async.h"
#include "base/context.h"
#include "net/stream.h"
#include "proto/records.h"

namespace dorv::agent {

struct LanDialed {
  std::unique_ptr<net::Stream> conn;  // authenticated; null when the LAN path is not used
  int64_t rttMicros = 0;              // TCP connect time
  int64_t setupMillis = 0;            // connect, TLS and hello together
  std::string reason;                 // why not, when `conn` is null; empty: nothing offered
};

// Lives as long as `ctx`: the connection is cancelled with it.
using LanDialer = std::function<Task<LanDialed>(Context ctx, std::string session, proto::Lan lan)>;

}  // namespace dorv::agent
