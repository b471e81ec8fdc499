#pragma once

// G. Volumes and their handles: which volumes sit on a disk (matched by storage number), where
// they are mounted, and the lock, flush and dismount that let a storage device leave safely.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace dorv::plat {

// IOCTL_STORAGE_GET_DEVICE_NUMBER: (device type, device number) pairs a disk with its volumes.
struct StorageNumber {
  uint32_t deviceType = 0;
  uint32_t deviceNumber = 0;
  bool operator==(const StorageNumber&) const = default;
};

// An open volume. Closed when destroyed (which also ends a lock).
class VolumeHandle {
 public:
  virtual ~VolumeHandle() = default;
  // FSCTL_LOCK_VOLUME: fails (access denied) while files are open on it.
  virtual Error lock() = 0;
  virtual Error flush() = 0;
  virtual Error dismount() = 0;
};

class Volumes {
 public:
  virtual ~Volumes() = default;

  // Of a device interface path or a volume name; absent when the device has none.
  virtual Result<std::optional<StorageNumber>> storageNumber(std::string_view path) = 0;
  // Volume names "\\?\Volume{guid}" without the trailing backslash.
  virtual Result<std::vector<std::string>> list() = 0;
  // Drive letters and folders the volume is mounted at ("E:\").
  virtual Result<std::vector<std::string>> mountPaths(std::string_view name) = 0;
  // The folder that shows the volume's files (on Windows: the name plus "\").
  virtual std::string rootDir(std::string_view name) = 0;
  virtual Result<std::unique_ptr<VolumeHandle>> open(std::string_view name) = 0;
};

}  // namespace dorv::plat
