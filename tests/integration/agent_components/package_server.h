#pragma once

// dorv-server offering a folder of component packages under /dl/.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "../server/server_fixture.h"
#include "base/crypto.h"
#include "base/files.h"
#include "server/core/release_key.h"
#include "server/core/releases.h"
#include "agent/components/keeper.h"
#include "base/clock.h"
#include "support/background_run.h"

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

// Runs the keeper's passes in `run`; the address it starts with is a dead one, so packages come
// from the base the keeper was attached to.
inline void keepComponents(dorv::testing::BackgroundRun& run, asio::any_io_executor ex, std::shared_ptr<Keeper> keeper) {
  run.start(ex, [keeper](Context ctx) -> Task<Error> {
    co_await keeper->KeepComponents(ctx, "http://127.0.0.1:9/");
    co_return Error();
  });
}

// True once a pass is over: the keeper sleeps its minute. The USB warning's 20 s are passed on
// the way, from a thread of its own, so the keeper wakes through its executor.
inline bool keeperPassOver(timing::ManualClock& clock) {
  if (clock.pendingAt(clock.now() + std::chrono::seconds(20))) {
    std::thread mover([&clock] { clock.advance(std::chrono::seconds(20)); });
    mover.join();
  }
  return clock.pendingAt(clock.now() + std::chrono::seconds(60));
}

}  // namespace dorv::agent::testing
