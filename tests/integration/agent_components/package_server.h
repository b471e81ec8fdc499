#pragma once

// dorv-server offering a folder of component packages under /dl/.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "../server/server_fixture.h"
#include "base/crypto.h"
#include "base/files.h"
#include "server/core/release_key.h"
#include "server/core/releases.h"

namespace dorv::agent::testing {

class PackageServer {
 public:
  // File name → bytes.
  explicit PackageServer(const std::map<std::string, std::string>& packages) {
    root_ = std::filesystem::temp_directory_path() / ("dorv-packages-" + randomHex(4));
    std::filesystem::create_directories(root_ / "dl");
    EXPECT_FALSE(server::createReleaseKey((root_ / "release.pem").string()));
    auto key = server::ReleaseKey::load((root_ / "release.pem").string());
    EXPECT_TRUE(key);
    for (const auto& [name, bytes] : packages) EXPECT_FALSE(writeAtomic((root_ / "dl" / name).string(), bytes));
    releases_ = std::make_unique<server::Releases>((root_ / "dl").string(), std::move(*key));
    fixture_ = std::make_unique<server::testing::ServerFixture>(server::HubOptions{}, releases_.get());
  }
  ~PackageServer() {
    fixture_.reset();
    std::filesystem::remove_all(root_);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(fixture_->port()); }

 private:
  std::filesystem::path root_;
  std::unique_ptr<server::Releases> releases_;
  std::unique_ptr<server::testing::ServerFixture> fixture_;
};

}  // namespace dorv::agent::testing
