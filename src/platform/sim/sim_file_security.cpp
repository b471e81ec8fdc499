/*
 * Works on real POSIX files while keeping their SDDL strings beside them in a JSON map. Writing
 * and applying both end in recordAcl, so the map changes only once the file was written or found
 * to exist. Replacing a file is a plain rename that leaves the map alone, and ownership is
 * answered from lstat.
 */
#include "platform/sim/sim_file_security.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/files.h"
#include "platform/sim/json_util.h"
#include "platform/win_errors.h"

namespace dorv::plat::sim {

namespace {

Error recordAcl(const World& w, const std::string& path, std::string_view sddl) {
  return w.update("acl.json", json::object(), [&](json& acl) -> Error {
    // A path has one entry, so a later SDDL replaces the earlier one.
    acl[path] = std::string(sddl);
    return {};
  });
}

}  // namespace

Error SimFileSecurity::writeWithSddl(const std::string& path, std::string_view bytes, std::string_view sddl) {
  if (Error e = writeSDDL(path, bytes, sddl)) return e;
  return recordAcl(world_, path, sddl);
}

Error SimFileSecurity::applySddl(const std::string& path, std::string_view sddl) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return sysError(path + ": " + std::strerror(errno), win::kFileNotFound);
  return recordAcl(world_, path, sddl);
}

Error SimFileSecurity::replaceFile(const std::string& from, const std::string& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) {
    // Kept at once, because building the message could change errno.
    int err = errno;
    return sysError("replace " + to + ": " + std::strerror(err), err == ENOENT ? win::kFileNotFound : win::kAccessDenied);
  }
  return {};
}

Result<OwnerInfo> SimFileSecurity::ownerInfo(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    // A missing path is an answer, not a failure: the caller gets a default OwnerInfo.
    if (errno == ENOENT || errno == ENOTDIR) return OwnerInfo{};
    return Error::make("inspect " + path + ": " + std::strerror(errno), errno);
  }
  OwnerInfo info;
  info.exists = true;
  // lstat does not follow links, so a link to a folder has isReparse set and isDir clear.
  info.isDir = S_ISDIR(st.st_mode);
  info.isReparse = S_ISLNK(st.st_mode);
  info.ownerTrusted = st.st_uid == 0 || st.st_uid == ::geteuid();
  return info;
}

Result<std::unique_ptr<ConfinedRoot>> SimFileSecurity::openRoot(const std::string& dir) { return openPosixRoot(dir); }

}  // namespace dorv::plat::sim
