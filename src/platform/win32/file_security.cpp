/*
 * Sets access lists on files, replaces files and reports who owns a path, and passes confined
 * roots on to openWinRoot. Access lists arrive as SDDL text, which applySddl converts to a
 * security descriptor before setting it. ownerInfo accepts three owners: the local system account,
 * the administrators group and the account of this process.
 */
#include "platform/win32/file_security.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include "base/files.h"
#include "base/utf16_win32.h"
#include "platform/win32/confined_root.h"

namespace dorv::plat::win32 {

namespace {

// The account this process runs as: the local system account for the installed service. Wine
// runs every process, the service too, as its one user, who owns every file there.
bool isOwnUser(PSID sid) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  // TokenUser data is a TOKEN_USER followed by the SID it points to, so the buffer is larger than
  // the struct and aligned for it. A failed query counts as not the own user.
  alignas(TOKEN_USER) char buf[256];
  DWORD size = 0;
  bool same = ::GetTokenInformation(token, TokenUser, buf, sizeof buf, &size) &&
              ::EqualSid(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid, sid);
  ::CloseHandle(token);
  return same;
}

}  // namespace

Error WinFileSecurity::writeWithSddl(const std::string& path, std::string_view bytes, std::string_view sddl) {
  return writeSDDL(path, bytes, sddl);
}

Error WinFileSecurity::applySddl(const std::string& path, std::string_view sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(widen(sddl).c_str(), SDDL_REVISION_1, &sd, nullptr))
    return lastWinError(fmt::format("security descriptor {}", sddl));
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  ::GetSecurityDescriptorControl(sd, &control, &revision);
  // Whether inherited entries apply is passed separately from the list. Text starting with "D:P"
  // marks it protected and shuts out inheritance; plain "D:" lets the parent's entries in.
  SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION |
                              ((control & SE_DACL_PROTECTED) ? PROTECTED_DACL_SECURITY_INFORMATION
                                                             : UNPROTECTED_DACL_SECURITY_INFORMATION);
  std::wstring wpath = widen(path);
  // `dacl` points into `sd`, so the descriptor can be freed only after this call.
  DWORD st = ::SetNamedSecurityInfoW(wpath.data(), SE_FILE_OBJECT, what, nullptr, nullptr, dacl, nullptr);
  ::LocalFree(sd);
  if (st != ERROR_SUCCESS) return winError(fmt::format("set access list of {}", path), st);
  return {};
}

Error WinFileSecurity::replaceFile(const std::string& from, const std::string& to) {
  // Write-through makes the call return only once the move has reached the disk.
  if (!::MoveFileExW(widen(from).c_str(), widen(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return lastWinError(fmt::format("replace {} by {}", to, from));
  return {};
}

Result<OwnerInfo> WinFileSecurity::ownerInfo(const std::string& path) {
  std::wstring wpath = widen(path);
  DWORD attrs = ::GetFileAttributesW(wpath.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    DWORD code = ::GetLastError();
    // A missing path is an answer, with `exists` left unset; other failures are errors.
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return OwnerInfo{};
    return winError(fmt::format("attributes of {}", path), code);
  }
  OwnerInfo info{.exists = true,
                 .isDir = (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0,
                 .isReparse = (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0};
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD st = ::GetNamedSecurityInfoW(wpath.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                                     nullptr, nullptr, &sd);
  if (st != ERROR_SUCCESS) return winError(fmt::format("owner of {}", path), st);
  // `owner` points into `sd`, so the checks come before the descriptor is freed.
  info.ownerTrusted = owner && (::IsWellKnownSid(owner, WinLocalSystemSid) ||
                                ::IsWellKnownSid(owner, WinBuiltinAdministratorsSid) || isOwnUser(owner));
  ::LocalFree(sd);
  return info;
}

Result<std::unique_ptr<ConfinedRoot>> WinFileSecurity::openRoot(const std::string& dir) { return openWinRoot(dir); }

}  // namespace dorv::plat::win32
