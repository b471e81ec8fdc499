#pragma once

// The exporter's side: before a device that this computer still uses is unbound, its volumes
// are locked and dismounted, and the unbind is refused while a program has files open on them.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/async.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task_group.h"
#include "platform/volumes.h"

namespace dorv::agent::volumes {

class HostRelease {
 public:
  // The work that outlives its 120 s wait goes on in `tasks`.
  explicit HostRelease(TaskGroup& tasks) : tasks_(tasks) {}

  // Success when the device has no volumes or all were locked and dismounted; else
  // HOST_VOLUME_BUSY naming the volume, or HOST_VOLUME_TIMEOUT (too slow, or already running
  // for the same device).
  Task<Error> freeHostVolumes(Context ctx, std::string instanceId);

 private:
  struct Locked {
    std::shared_ptr<plat::VolumeHandle> handle;  // absent when locking failed
    int tries = 0;
    Error err;
  };

  // One release per device at a time, bounded by 120 s.
  Task<Error> freeBounded(Context ctx, std::string instanceId, std::vector<std::string> volumes);
  // Runs the work and then lets the next release of the device start.
  Task<std::optional<Error>> runMarked(std::string instanceId, Task<Error> work);
  // `wanted` ends when the caller gave up: no further volume is then opened, and one already
  // open is taken to the end of its release.
  Task<Error> freeVolumes(Context ctx, Context wanted, std::vector<std::string> volumes);
  // Three tries 150 ms apart.
  Task<Locked> lockVolume(Context ctx, Context wanted, std::string volume);
  // Info the first time and when the reason changes, debug when it repeats.
  void logBusy(const std::string& volume, int tries, const Error& err);
  void forget(const std::string& volume);

  TaskGroup& tasks_;
  std::mutex mu_;
  std::set<std::string> inFlight_;
  std::map<std::string, std::string> lastError_;  // by volume: the text last logged
};

}  // namespace dorv::agent::volumes
