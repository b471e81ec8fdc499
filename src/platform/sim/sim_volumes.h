#pragma once

#include "platform/sim/world.h"
#include "platform/volumes.h"

namespace dorv::plat::sim {

// Volumes in state/volumes.json, a list of
//   {"name":"\\\\?\\Volume{...}", "storage":[7,2], "mount_paths":["E:\\"], "dir":"vols/e",
//    "busy_by":["WINWORD.EXE"], "flush_ms":0, "lock_fails":false, "mount_at_unix_ms":0}
// Each volume's files are the real folder fs/<dir>. A lock fails while "busy_by" names a
// program; what was done is recorded on the entry so tests can assert it: "flushes" and
// "locks" (counts), "lock_refusals", "locked" (while a handle that locked it is open) and
// "dismounted".
// Disk interface paths get their storage number from the device tree's "storage" field.
class SimVolumes : public Volumes {
 public:
  explicit SimVolumes(World world) : world_(std::move(world)) {}

  Result<std::optional<StorageNumber>> storageNumber(std::string_view path) override;
  Result<std::vector<std::string>> list() override;
  Result<std::vector<std::string>> mountPaths(std::string_view name) override;
  std::string rootDir(std::string_view name) override;
  Result<std::unique_ptr<VolumeHandle>> open(std::string_view name) override;

 private:
  World world_;
};

}  // namespace dorv::plat::sim
