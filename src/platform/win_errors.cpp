/*
 * Sorts errors by number, accepting the Windows code as well as the errno values, so callers need
 * not know which layer reported the failure.
 */
#include "platform/win_errors.h"

#include <cerrno>

namespace dorv::plat {

bool isAddrInUse(const Error& err) {
  return err.isSys(win::kWsaAddrInUse) || err.isSys(EADDRINUSE);
}

bool isAccessDenied(const Error& err) {
  return err.isSys(win::kAccessDenied) || err.isSys(EACCES) || err.isSys(EPERM);
}

bool isNotFound(const Error& err) {
  return err.isSys(win::kFileNotFound) || err.isSys(ENOENT);
}

}  // namespace dorv::plat
