#pragma once

// The browser runtime of the window program on the current (simulated) host: its EdgeUpdate
// client key with a version, as its installer leaves it.

#include "platform/host.h"

namespace dorv::testing {

inline Error installWebviewRuntime() {
  return plat::host().registry->set(plat::Hive::LocalMachine,
                                    "SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}",
                                    "pv", plat::RegValue::ofSz("120.0.2210.91"));
}

}  // namespace dorv::testing
