/*
 * Declares the Windows backend for volume queries. It holds no state between calls; open() hands
 * ownership of the volume handle to the caller.
 */
#pragma once

#include "platform/volumes.h"

namespace dorv::plat::win32 {

class WinVolumes : public Volumes {
 public:
  Result<std::optional<StorageNumber>> storageNumber(std::string_view path) override;
  Result<std::vector<std::string>> list() override;
  Result<std::vector<std::string>> mountPaths(std::string_view name) override;
  std::string rootDir(std::string_view name) override;
  Result<std::unique_ptr<VolumeHandle>> open(std::string_view name) override;
};

}  // namespace dorv::plat::win32
