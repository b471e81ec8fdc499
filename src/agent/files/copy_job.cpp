/*
 * Holds the state of a copy job and finds free names for what it creates. Byte counts grow in an
 * atomic outside the lock, and `snapshot` merges them into the record until `end` freezes them.
 * `reserveName` claims a name on disk, so that jobs running side by side don't choose the same
 * one.
 */
#include "agent/files/copy_job.h"

#include <fmt/format.h>

#include "agent/files/file_errors.h"
#include "base/bytes.h"
#include "base/crypto.h"
#include "platform/win_errors.h"

namespace dorv::agent::files {

const Error kTooManyFiles = Error::make("TOO_MANY_FILES");
const Error kNameClash = Error::make("NAME_CLASH");
const Error kNameTaken = Error::make("NAME_TAKEN");
const Error kFileChanged = Error::make("FILE_CHANGED");

CopyJob::CopyJob(std::string id, std::string path) {
  record_.ID = std::move(id);
  record_.Path = std::move(path);
}

FileJob CopyJob::snapshot() const {
  std::lock_guard lock(mu_);
  FileJob out = record_;
  if (out.State == "run") {
    out.Done = live_;
    out.Secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  }
  return out;
}

void CopyJob::update(const std::function<void(FileJob&)>& change) {
  // `change` runs under the lock, so it must not call back into `snapshot`, `update` or `end`.
  std::lock_guard lock(mu_);
  change(record_);
}

void CopyJob::end(const Error& err) {
  std::lock_guard lock(mu_);
  record_.Done = live_;
  record_.Secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  record_.State = err ? "failed" : "done";
  record_.Err = err ? fileErr(err) : "";
}

std::string newJobId() {
  // 17 bytes are 136 bits, enough for the 26 characters of 5 bits kept below.
  uint8_t raw[17];
  randomFill(raw);
  return base32Encode(raw).substr(0, 26);
}

namespace {

// "report (2).pdf": the number goes before the extension of a file, after a folder's name.
std::string numbered(const std::string& name, bool folder, int n) {
  // Only the last dot counts: "a.tar.gz" becomes "a.tar (2).gz".
  size_t dot = folder ? std::string::npos : name.rfind('.');
  if (dot == std::string::npos) return fmt::format("{} ({})", name, n);
  return fmt::format("{} ({}){}", name.substr(0, dot), n, name.substr(dot));
}

}  // namespace

Result<std::string> reserveName(plat::ConfinedRoot& root, const std::string& name, bool folder) {
  for (int n = 1; n <= 998; ++n) {
    const std::string candidate = n == 1 ? name : numbered(name, folder, n);
    auto existing = root.lstat(candidate);
    if (existing) continue;
    // Only "not found" means free; another error ends the search.
    if (!existing.error().isSys(plat::win::kFileNotFound)) return existing.error();
    if (folder) {
      if (Error err = root.mkdirs(candidate)) return err;
      return candidate;
    }
    auto held = root.create(candidate + std::string(kPartSuffix), true);
    if (held) return candidate;
    // The final name is free but its temporary sibling exists, so the next number is tried.
    if (!held.error().isSys(plat::win::kFileExists)) return held.error();
  }
  return Error::withCause("NAME_TAKEN: " + name, kNameTaken);
}

}  // namespace dorv::agent::files
