#pragma once

// Flushing the volumes of a device, and locking and dismounting them when it must go although
// Windows refuses to release it.

#include <functional>
#include <string>

#include "base/async.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task_group.h"

namespace dorv::agent::volumes {

// Closes the volume handles kept locked (does nothing when none are kept).
using Release = std::function<void()>;

// Flushes every volume on the device's descendants; with `lock` also locks and dismounts them
// and keeps the handles of those both locked and dismounted until the release. Blocking.
Release flushVolumes(const std::string& instanceId, bool lock);

struct Flushed {
  Release release = [] {};
  Error err;  // kVolumeTimeout
};

// `flushVolumes` bounded by 120 s; a flush that ends later is released at once, in `tasks`.
Task<Flushed> flushTimed(TaskGroup& tasks, Context ctx, std::string instanceId, bool lock);

}  // namespace dorv::agent::volumes
