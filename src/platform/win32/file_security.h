/*
 * Declares the Windows side of file protection: access lists given as SDDL text, file replacement,
 * owner checks and confined roots. The class keeps no state.
 */
#pragma once

#include "platform/file_security.h"

namespace dorv::plat::win32 {

class WinFileSecurity : public FileSecurity {
 public:
  Error writeWithSddl(const std::string& path, std::string_view bytes, std::string_view sddl) override;
  Error applySddl(const std::string& path, std::string_view sddl) override;
  Error replaceFile(const std::string& from, const std::string& to) override;
  Result<OwnerInfo> ownerInfo(const std::string& path) override;
  Result<std::unique_ptr<ConfinedRoot>> openRoot(const std::string& dir) override;
};

}  // namespace dorv::plat::win32
