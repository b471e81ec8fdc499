#pragma once

// Windows PowerShell as a JSON function: a script reads JSON on its standard input and prints
// JSON. Blocking: callers on an I/O thread go through `offload`.

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "base/timing.h"

namespace dorv::agent::devices {

// The script's standard output, checked to be one JSON value. A failure is logged with the
// start of standard error.
Result<std::string> psJSON(const Context& ctx, timing::Duration timeout, std::string_view script,
                           std::string inputJson);

}  // namespace dorv::agent::devices
