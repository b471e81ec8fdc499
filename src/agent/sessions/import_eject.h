#pragma once

// What an import needs of the volume layer: flushing and ejecting the storage on a virtual
// port before it is detached. The volume layer (agent/volumes) gives the real forms; the
// simple ones, for tests of the sessions alone, flush and eject nothing and never refuse.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/async.h"
#include "base/context.h"
#include "base/error.h"
#include "base/timing.h"

namespace dorv::agent {

// The open-files warning: `held` tells the server which programs hold files (none: unknown)
// and how long the eject waits; `grace` answers how long to wait before taking the device;
// when `cut` ends the wait is over at once (the agent stops), the flushes that follow are not.
struct OpenWarn {
  std::function<Task<void>(std::vector<std::string> names, timing::Duration wait)> held;
  std::function<Task<timing::Duration>()> grace;
  Context cut = Context::background();
};

struct Ejected {
  std::function<void()> release = [] {};  // run after the detach; closes volumes kept locked
  Error err;                              // not ejected cleanly: detach by force
};

struct ImportEject {
  std::function<Task<Ejected>(Context ctx, int vport, std::optional<OpenWarn> warn)> safeEject;
  std::function<Task<void>(Context ctx, int vport)> flushImport;
  std::function<Task<void>(Context ctx, int vport)> skipCDPart;

  static ImportEject simple();
};

}  // namespace dorv::agent
