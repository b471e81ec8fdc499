#pragma once

// Waiting, from another process, until the keeper has finished with the components of this
// installation (the product installer runs `wait-components`).

#include <functional>
#include <string>

#include "base/async.h"

namespace dorv::agent {

// Returns once a complete pass for `stamp` has ended with nothing pending; `progress` hears the
// pending names ("exporter, importer") whenever they change. Errors: the failed components
// ("importer: broken USBIP_MISSING; …"), or "TIMEOUT: " + the last pending names when `timeout`
// passes first (+ why the file could not be read, when the last look failed to).
Task<Error> WaitComponents(Context ctx, std::string path, std::string stamp, timing::Duration timeout,
                           std::function<void(const std::string& pending)> progress);

}  // namespace dorv::agent
