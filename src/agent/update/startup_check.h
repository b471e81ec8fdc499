#pragma once

// A build just installed by an update must reach the server within 3 minutes of its start;
// otherwise the previous build is put back and started.

#include <functional>
#include <string>

#include "agent/update/healthy.h"
#include "agent/update/release_files.h"
#include "base/async.h"

namespace dorv::agent::update {

struct StartupCheckSetup {
  ReleaseFiles files;
  std::string version;  // the running build's
  const HealthySignal* healthy = &processHealthy();
  std::function<void()> restart;  // starts whichever build is in place
};

// Returns at once unless the running build is unconfirmed; then waits for it to prove itself,
// confirms it or rolls it back. A stop before the window ends leaves the check to the next start.
Task<void> StartupCheck(Context ctx, StartupCheckSetup setup);

}  // namespace dorv::agent::update
