#include "app/service/rotating_log.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <system_error>
#include <vector>

#include <fmt/format.h>

namespace dorv::app {

namespace {

namespace fs = std::filesystem;

constexpr auto kRetryEvery = std::chrono::seconds(60);

fs::path native(std::string_view utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }

Error lastError(std::string_view what) { return errorf("{}: {}", what, std::strerror(errno)); }

}  // namespace

Result<std::shared_ptr<RotatingLog>> RotatingLog::open(std::string path, Limits limits) {
  std::shared_ptr<RotatingLog> log(new RotatingLog(std::move(path), limits));
  std::lock_guard lock(log->mu);
  if (Error err = log->reopen()) return err;
  return log;
}

Error RotatingLog::reopen() {
  f.close();
  f.clear();
  errno = 0;
  f.open(native(path_), std::ios::out | std::ios::app | std::ios::binary);
  if (!f.is_open()) return lastError("open " + path_);
  std::error_code ec;
  auto bytes = fs::file_size(native(path_), ec);
  size = ec ? 0 : bytes;
  return Error();
}

void RotatingLog::write(std::string_view record) {
  std::lock_guard lock(mu);
  if (size > 0 && size + record.size() > limits_.max && timing::now() >= nextRotate) rotate();
  if (!f.is_open()) {
    // Gone at a rotation: tried again now and then, the records meanwhile dropped.
    if (timing::now() < nextOpen) return;
    nextOpen = timing::now() + kRetryEvery;
    if (Error err = reopen()) {
      complain("open", err);
      return;
    }
    failing.erase("open");
  }
  errno = 0;
  f.write(record.data(), static_cast<std::streamsize>(record.size()));
  f.flush();
  if (!f) {
    // A full disk: the record is lost, the next one is tried all the same.
    complain("write", lastError("write " + path_));
    f.clear();
    return;
  }
  size += record.size();
  failing.erase("write");
}

void RotatingLog::rotate() {
  f.close();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  std::error_code ec;
  fs::rename(native(path_), native(fmt::format("{}.{}", path_, ns)), ec);
  if (ec) {
    // Held by a reader that forbids renaming, or a folder that became read-only: the file
    // grows on, and the rotation is tried again a minute later.
    complain("rotate", errorf("rename {}: {}", path_, ec.message()));
    nextRotate = timing::now() + kRetryEvery;
  } else {
    failing.erase("rotate");
    dropOldest();
  }
  if (Error err = reopen()) {
    complain("open", err);
    nextOpen = timing::now() + kRetryEvery;
  }
}

void RotatingLog::dropOldest() {
  const fs::path file = native(path_);
  const std::u8string prefix = file.filename().u8string() + u8".";
  fs::path folder = file.parent_path();
  if (folder.empty()) folder = ".";
  std::vector<fs::path> rotated;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::u8string name = entry.path().filename().u8string();
    if (name.size() > prefix.size() && name.starts_with(prefix)) rotated.push_back(entry.path());
  }
  // The suffixes have one length, so the order of the names is the order of the rotations.
  std::sort(rotated.begin(), rotated.end());
  for (size_t i = 0; i + limits_.keep < rotated.size(); ++i) fs::remove(rotated[i], ec);
}

void RotatingLog::complain(std::string_view kind, const Error& err) {
  if (!failing.emplace(kind).second) return;
  std::cerr << "log: " << err.message() << " (records are dropped until it works again)\n";
}

}  // namespace dorv::app
