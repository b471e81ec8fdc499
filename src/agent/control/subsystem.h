#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/async.h"
#include "base/context.h"
#include "base/task_group.h"
#include "proto/records.h"

namespace dorv::agent {

// What "welcome" has told so far. A "welcome" without roles leaves the account switches as
// they were.
struct AccountSettings {
  bool welcomed = false;  // a "welcome" with roles has arrived
  // The roles the account switched off for this computer ("share_off", "recv_off").
  bool exporterOff = false;
  bool importerOff = false;
  bool lenient = false;
  bool noWarnOpen = false;
  bool noAutoUpdate = false;
  bool diag = false;
  std::vector<std::string> allow;
};

// Runs one received control message; each runs in a task of its own, under the connection's
// context.
using Handler = std::function<Task<void>(Context, proto::Msg)>;

// A part of the agent with state of its own. It is put together with the core once, before
// the agent runs, and hears from the core only through these calls.
class Subsystem {
 public:
  virtual ~Subsystem() = default;

  // The message types it handles; a type is handled by one subsystem only.
  virtual std::vector<std::pair<std::string, Handler>> handlers() { return {}; }

  // Runs for the life of `Agent::Run`, across reconnections of the control channel, and ends
  // when `ctx` does.
  virtual Task<void> run(Context /*ctx*/) { co_return; }

  // A control connection is up and has said hello: start its loops in `tasks` under
  // `connection`, which ends when the connection does. No message has been read yet.
  virtual void connected(Context /*connection*/, TaskGroup& /*tasks*/) {}

  // Adds its fields to a hello about to be sent.
  virtual Task<void> addToHello(proto::Msg& /*hello*/) { co_return; }

  // A "welcome" arrived; `settings` already include it.
  virtual Task<void> welcome(const proto::Msg& /*message*/, const AccountSettings& /*settings*/) {
    co_return;
  }

  // The agent has stopped (no channel any more): end what still runs and wait for it.
  virtual Task<void> stopped() { co_return; }
};

}  // namespace dorv::agent
