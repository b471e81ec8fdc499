#pragma once

#include "platform/file_security.h"
#include "platform/sim/world.h"

namespace dorv::plat::sim {

// Access lists are recorded in state/acl.json by path (not enforced: the simulated host has one
// real user). A file counts as owned by the local system account or Administrators when root
// or the user running the simulation owns it; a symbolic link stands in for a junction.
class SimFileSecurity : public FileSecurity {
 public:
  explicit SimFileSecurity(World world) : world_(std::move(world)) {}

  Error writeWithSddl(const std::string& path, std::string_view bytes, std::string_view sddl) override;
  Error applySddl(const std::string& path, std::string_view sddl) override;
  Error replaceFile(const std::string& from, const std::string& to) override;
  Result<OwnerInfo> ownerInfo(const std::string& path) override;
  Result<std::unique_ptr<ConfinedRoot>> openRoot(const std::string& dir) override;

 private:
  World world_;
};

// A confined folder on POSIX: each path component is opened relative to the one before with
// O_NOFOLLOW, and "..", absolute paths and drive letters are refused, so neither a crafted
// path nor a link planted inside can lead out of it.
Result<std::unique_ptr<ConfinedRoot>> openPosixRoot(const std::string& dir);

}  // namespace dorv::plat::sim
