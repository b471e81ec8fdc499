/*
 * Ties the volume functions and one HostRelease to a shared task group and hands them out as
 * callables. Those that need the group hold a shared pointer to this object and so keep it alive,
 * which means a `shared_ptr` must own it before they are requested.
 */
#include "agent/volumes/storage_release.h"

#include "agent/volumes/safe_eject.h"

namespace dorv::agent::volumes {

// `tasks_` is declared before `host_`, so it exists when `host_` stores a reference to it.
StorageRelease::StorageRelease(asio::any_io_executor executor)
    : tasks_(std::move(executor), "volumes"), host_(tasks_) {}

ImportEject StorageRelease::importEject() {
  ImportEject e;
  e.safeEject = [self = shared_from_this()](Context ctx, int vport, std::optional<OpenWarn> warn) {
    return safeEject(self->tasks_, std::move(ctx), vport, std::move(warn));
  };
  e.flushImport = [self = shared_from_this()](Context ctx, int vport) {
    return flushImport(self->tasks_, std::move(ctx), vport);
  };
  // Needs no `self`, because `skipCDPart` puts nothing into the task group.
  e.skipCDPart = [](Context ctx, int vport) { return skipCDPart(std::move(ctx), vport); };
  return e;
}

tools::HostVolumes StorageRelease::hostVolumes() {
  return {.freeHostVolumes =
              [self = shared_from_this()](Context ctx, std::string instanceId) {
                return self->host_.freeHostVolumes(std::move(ctx), std::move(instanceId));
              },
          .vetoHolders = tools::vetoHolders};
}

Task<void> StorageRelease::join() { co_await tasks_.join(); }

}  // namespace dorv::agent::volumes
