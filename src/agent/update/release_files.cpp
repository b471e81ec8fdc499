#include "agent/update/release_files.h"

#include "base/files.h"
#include "base/log.h"

namespace dorv::agent::update {

namespace {

// The running build is back in place by now; only the download is left to clear.
Error swapFailed(const ReleaseFiles& files, Error err) {
  log::warn("update swap", {{"err", err}});
  (void)removeFile(files.newBuild());
  return err;
}

}  // namespace

Error swapIn(const ReleaseFiles& files, std::string_view installedBy) {
  if (Error err = removeFile(files.previous())) return swapFailed(files, err);
  if (Error err = renameFile(files.exe, files.previous())) return swapFailed(files, err);
  if (Error err = renameFile(files.newBuild(), files.exe)) {
    (void)renameFile(files.previous(), files.exe);
    return swapFailed(files, err);
  }
  // A new build without its marker would never be proved nor rolled back.
  if (Error err = writeAtomic(files.pending(), installedBy)) {
    (void)renameFile(files.exe, files.newBuild());
    (void)renameFile(files.previous(), files.exe);
    return swapFailed(files, err);
  }
  return {};
}

bool rollback(const ReleaseFiles& files) {
  if (!fileExists(files.previous())) {
    log::warn("no previous build to roll back to, keeping this one");
    return false;
  }
  if (renameFile(files.exe, files.bad())) return false;
  if (renameFile(files.previous(), files.exe)) {
    (void)renameFile(files.bad(), files.exe);
    return false;
  }
  return true;
}

}  // namespace dorv::agent::update
