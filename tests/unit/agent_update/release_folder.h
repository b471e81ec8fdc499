#pragma once

// A temporary folder standing in for the one the agent's executable runs from.

#include <filesystem>
#include <optional>
#include <string>

#include "agent/update/release_files.h"
#include "base/crypto.h"
#include "base/files.h"

namespace dorv::agent::update::testing {

class ReleaseFolder {
 public:
  ReleaseFolder() : dir_(std::filesystem::temp_directory_path() / ("dorv-release-" + randomHex(4))) {
    std::filesystem::create_directories(dir_);
    files.exe = (dir_ / "dorv-agent.exe").string();
  }
  ~ReleaseFolder() { std::filesystem::remove_all(dir_); }

  void put(const std::string& path, const std::string& bytes) const { (void)writeAtomic(path, bytes); }
  // The file's bytes, or nothing when it is not there.
  std::optional<std::string> at(const std::string& path) const {
    auto bytes = readFile(path);
    if (!bytes) return std::nullopt;
    return *bytes;
  }

  ReleaseFiles files;

 private:
  std::filesystem::path dir_;
};

}  // namespace dorv::agent::update::testing
