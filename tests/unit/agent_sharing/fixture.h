/*
 * Gives each sharing test a temporary folder of its own and captured logs. The folder is made in
 * the constructor and deleted with its contents in the destructor; the random suffix keeps test
 * processes that run at the same time apart.
 */
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "agent/sharing/shares.h"
#include "base/crypto.h"
#include "base/files.h"
#include "support/log_capture.h"

namespace dorv::agent::testing {

// A fresh folder for shares.json and the log records of the test.
class SharesFolder : public ::testing::Test {
 protected:
  SharesFolder() : dir(std::filesystem::temp_directory_path() / ("dorv-shares-" + randomHex(6))) {
    std::filesystem::create_directories(dir);
  }
  ~SharesFolder() override { std::filesystem::remove_all(dir); }

  std::string file() const { return (dir / "shares.json").string(); }
  std::string saved() const {
    auto bytes = readFile(file());
    // The marker tells a missing file from an empty one, which reads as "".
    return bytes ? *bytes : "<none>";
  }
  void write(const std::string& bytes) const { ASSERT_FALSE(writeAtomic(file(), bytes)); }
  bool warned(std::string_view message) { return !logs->withMessage(message).empty(); }

  std::filesystem::path dir;
  dorv::testing::ScopedLogCapture logs;
};

}  // namespace dorv::agent::testing
