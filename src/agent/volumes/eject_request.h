#pragma once

// Asking Windows to eject a device, bounded at 15 s: a request that hangs is left to answer in
// the background and counts as no answer.

#include <cstdint>
#include <string>

#include "base/async.h"
#include "base/context.h"
#include "base/task_group.h"
#include "platform/device_tree.h"

namespace dorv::agent::volumes {

enum class EjectAnswer { Done, NoAnswer, Vetoed };

struct EjectOutcome {
  EjectAnswer answer = EjectAnswer::NoAnswer;
  plat::EjectResult result;  // the return code and the veto, when Windows answered
  int64_t ms = 0;            // how long the request took
};

Task<EjectOutcome> requestEject(TaskGroup& tasks, Context ctx, plat::DevNode node);

}  // namespace dorv::agent::volumes
