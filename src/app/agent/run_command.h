#pragma once

#include <functional>

#include "app/agent/commands.h"
#include "base/async.h"

namespace dorv::app {

// The agent loop the "run" command drives: runAgent, or a test's own.
using AgentLoop = std::function<Task<Error>(Context)>;

// "run" with `loop`: runs it until it ends or Ctrl+C or a termination signal cancels it. An
// error it returns while not cancelled, or an exception that escapes it, ends in `fail`.
int runInForeground(const AgentLoop& loop, Console& io);

}  // namespace dorv::app
