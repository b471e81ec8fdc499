/*
 * Replaces the installed window program with the embedded one by renaming, so that it works while
 * the old one is running: Windows lets a running program's file be renamed but not overwritten.
 * True means that the file was replaced; false means that there was nothing to do.
 */
#include "agent/window_client/client_swap.h"

#include <chrono>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/files.h"
#include "base/paths.h"

namespace dorv::agent {

namespace {

namespace fs = std::filesystem;

// Copies still in use (a window program that has not ended yet) stay.
void removeOldCopies(const std::string& path) {
  const fs::path target = toPath(path);
  const std::string prefix = fromPath(target.filename()) + ".old";
  std::error_code ec;
  // If the folder cannot be read, the loop has no entries and nothing is removed.
  for (const auto& entry : fs::directory_iterator(target.parent_path(), ec)) {
    if (fromPath(entry.path().filename()).starts_with(prefix)) {
      std::error_code ignored;
      fs::remove(entry.path(), ignored);
    }
  }
}

std::string asideName(const std::string& path) {
  const std::string old = path + ".old";
  std::error_code ec;
  if (!fs::exists(toPath(old), ec)) return old;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  // The plain name is still taken, so the time makes a new one, which the ".old" prefix still
  // finds at a later clean-up.
  return fmt::format("{}.old-{}", path, ns.count());
}

}  // namespace

Result<bool> SwapClient(const std::string& path, std::string_view embedded) {
  if (embedded.empty()) return false;
  removeOldCopies(path);
  const std::string aside = asideName(path);
  auto installed = readFile(path);
  if (!installed) {
    // Without an installed copy there is nothing to replace, and none is created.
    if (installed.error().is(kNotExist)) return false;
    return installed.error();
  }
  if (*installed == embedded) return false;
  const std::string fresh = path + ".new";
  // Written in full under another name first, so a failed write leaves the installed file
  // untouched.
  if (Error err = writeReadable(fresh, embedded)) return err;
  if (Error err = renameFile(path, aside)) {
    (void)removeFile(fresh);
    return err;
  }
  // Between the two renames no file stands at `path`, so a failure here moves the old one back.
  if (Error err = renameFile(fresh, path)) {
    (void)renameFile(aside, path);
    return err;
  }
  return true;
}

}  // namespace dorv::agent
