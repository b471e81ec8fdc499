#pragma once

// What an update must know of, and ask of, the device and file sessions: whether any is in
// progress, to stop new ones while it hands over, and to flush imported drives before the
// process ends.

#include <functional>

#include "base/async.h"

namespace dorv::agent::update {

struct FlushOutcome {
  int devices = 0;        // imported devices whose volumes were flushed
  bool finished = true;  // every flush ended within the limit
};

struct Workload {
  // Imports, exports, file imports and exports waiting for their device.
  std::function<int()> sessions = [] { return 0; };
  // While on, new exports, file exports and imports are refused as "UPDATING".
  std::function<void(bool on)> setRestarting = [](bool) {};
  // Flushes every attached import's volumes and waits for them until `limit` ends.
  std::function<Task<FlushOutcome>(Context limit)> flushImports = [](Context) -> Task<FlushOutcome> {
    co_return FlushOutcome{};
  };
};

}  // namespace dorv::agent::update
