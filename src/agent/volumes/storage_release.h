#pragma once

// The volume layer as the agent is assembled: one object owns the host-volume state (which
// devices are being freed, the last lock error of each volume) and the task group of what
// outlives a wait, and hands out the forms the sessions and the tool commands use. Added to
// the core after the device sessions, so their last detaches run before its tasks are joined.

#include <memory>

#include "agent/control/subsystem.h"
#include "agent/sessions/import_eject.h"
#include "agent/tools/host_volumes.h"
#include "agent/volumes/host_release.h"
#include "base/task_group.h"

namespace dorv::agent::volumes {

class StorageRelease : public Subsystem, public std::enable_shared_from_this<StorageRelease> {
 public:
  explicit StorageRelease(asio::any_io_executor executor);

  ImportEject importEject();
  tools::HostVolumes hostVolumes();

  // Waits for late flushes, hung eject requests and releases still running.
  Task<void> join();
  Task<void> stopped() override { return join(); }

 private:
  TaskGroup tasks_;
  HostRelease host_;
};

}  // namespace dorv::agent::volumes
