// dorv.exe beside the agent replaced by the agent's copy, and what the hello says of it.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agent/window_client/client_swap.h"
#include "agent/window_client/client_watch.h"
#include "base/files.h"

namespace dorv::agent {
namespace {

namespace fs = std::filesystem;

struct SwapFolder : ::testing::Test {
  SwapFolder() : dir(fs::temp_directory_path() / ("dorv-swap-" + std::to_string(::getpid()))) {
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  ~SwapFolder() override { fs::remove_all(dir); }
  std::string at(const std::string& name) const { return (dir / name).string(); }
  void write(const std::string& name, const std::string& text) const { std::ofstream(at(name)) << text; }
  std::string read(const std::string& name) const { return readFile(at(name)).valueOr("<none>"); }

  fs::path dir;
};

TEST_F(SwapFolder, TheSameProgramIsLeftAloneAndReportsTheAgentsVersion) {
  write("dorv.exe", "build-2");
  auto replaced = SwapClient(at("dorv.exe"), "build-2");
  ASSERT_TRUE(replaced);
  EXPECT_FALSE(*replaced);
  EXPECT_FALSE(fs::exists(at("dorv.exe.old")));
  EXPECT_EQ(ClientState(at("dorv.exe"), "build-2"), "0.6.49");
  EXPECT_EQ(ClientState(at("dorv.exe"), "build-3"), "old");
  EXPECT_EQ(ClientState(at("dorv.exe"), ""), "") << "no embedded copy";
  EXPECT_EQ(ClientState(at("missing.exe"), "build-2"), "");
}

TEST_F(SwapFolder, AnOlderProgramIsRenamedAsideAndTheNewOneTakesItsName) {
  write("dorv.exe", "build-1");
  auto replaced = SwapClient(at("dorv.exe"), "build-2");
  ASSERT_TRUE(replaced) << replaced.error().message();
  EXPECT_TRUE(*replaced);
  EXPECT_EQ(read("dorv.exe"), "build-2");
  EXPECT_EQ(read("dorv.exe.old"), "build-1");
  EXPECT_FALSE(fs::exists(at("dorv.exe.new")));

  // The next swap first clears the leftovers it can.
  write("dorv.exe.old-1", "older");
  ASSERT_TRUE(*SwapClient(at("dorv.exe"), "build-3"));
  EXPECT_EQ(read("dorv.exe"), "build-3");
  EXPECT_EQ(read("dorv.exe.old"), "build-2");
  EXPECT_FALSE(fs::exists(at("dorv.exe.old-1")));
}

TEST_F(SwapFolder, AMissingProgramIsNotCreated) {
  auto replaced = SwapClient(at("dorv.exe"), "build-2");
  ASSERT_TRUE(replaced);
  EXPECT_FALSE(*replaced);
  EXPECT_FALSE(fs::exists(at("dorv.exe")));
}

TEST_F(SwapFolder, TheWatchedPairIsWhatTheHelloReports) {
  static const std::string embedded = "build-2";
  write("dorv.exe", "build-1");
  WatchClient(at("dorv.exe"), embedded);
  EXPECT_EQ(clientState(), "old");
  ASSERT_TRUE(*SwapClient(at("dorv.exe"), embedded));
  EXPECT_EQ(clientState(), "0.6.49");
  WatchClient("", "");
}

}  // namespace
}  // namespace dorv::agent
