/*
 * Makes the data folder ready before the service uses it: an untrusted one is renamed aside, a
 * missing one is created, and the access list is applied last because it needs the folder to
 * exist. Failures are logged and do not stop the start.
 */
#include "app/service/data_folder.h"

#include <ctime>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/files.h"
#include "base/local_time.h"
#include "base/log.h"
#include "platform/host.h"

namespace dorv::app {

Error trustedDir(const std::string& path) {
  auto info = plat::host().files->ownerInfo(path);
  if (info && !info->exists) return Error();
  // A failed owner query counts as untrusted, as do a plain file and a reparse point.
  if (!info || !info->isDir || info->isReparse || !info->ownerTrusted) return Error::make("untrusted");
  return Error();
}

void prepareDataDir(const std::string& path) {
  if (trustedDir(path)) {
    const std::tm t = localTm(std::time(nullptr)).tm;
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 2 are written as 202403.
    const std::string aside = fmt::format("{}.untrusted-{:04}{:02}{:02}{:02}{:02}{:02}", path, t.tm_year + 1900,
                                          t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    std::error_code ec;
    // Going through u8string makes the path read as UTF-8 and not in the Windows code page.
    std::filesystem::rename(std::filesystem::path(std::u8string(path.begin(), path.end())),
                            std::filesystem::path(std::u8string(aside.begin(), aside.end())), ec);
    if (ec) log::error("data folder not trusted, cannot move it aside", {{"err", ec.message()}});
  }
  if (Error err = createDirectories(path)) log::warn("data folder", {{"err", err}});
  // The folder keeps working without it; the access list is set again at every start.
  if (Error err = plat::host().files->applySddl(path, kDataFolderSddl)) {
    log::warn("data folder access", {{"err", err}});
  }
}

}  // namespace dorv::app
