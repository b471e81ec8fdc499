// The commands about this computer, from the agent's files in a data folder of the test's own.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent/state/data_files.h"
#include "app/agent/language.h"
#include "app/tenvo/tenvo_main.h"
#include "app/tenvo/this_computer.h"
#include "proto/build_settings.h"
#include "support/env_var.h"

namespace dorv::app {
namespace {

// Points the agent's files at an empty folder, so the result depends on what each test writes and
// not on a real installation. The process id in the folder name keeps test processes running at
// the same time apart.
class ThisComputer : public ::testing::Test {
 protected:
  void SetUp() override {
    setRussian(false);
    dir_ = std::filesystem::temp_directory_path() / ("tenvo-this-" + std::to_string(::getpid()));
    // Files left by an interrupted run with the same process id would make this computer look
    // paired, so the folder is emptied first.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    testing::setEnvVar("DORV_DIR", dir_.string());
    // The machine file has a path setting of its own, set here in addition to DORV_DIR.
    agent::setMachineFilePath((dir_ / "machine.json").string());
  }
  void TearDown() override {
    testing::unsetEnvVar("DORV_DIR");
    std::filesystem::remove_all(dir_);
  }
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the code under test reads it. A second write to the same name replaces the text.
  void write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name) << text; }

  std::filesystem::path dir_;
};

TEST_F(ThisComputer, StatusFromTheLocalFiles) {
  write("agent.json", R"({"server":"https://example.test/","token":"m-tok"})");
  write("machine.json", R"({"machine":"m1","name":"Desk","account":"acme"})");
  StatusInfo s = localStatus();
  // The slash that ends the address in agent.json is removed.
  EXPECT_EQ(s.Server, "https://example.test");
  // No such service here: whatever the files say, it is stopped.
  EXPECT_EQ(s.Service, "stopped");
  EXPECT_TRUE(s.Paired);
  EXPECT_EQ(s.Computer, "Desk");
  EXPECT_EQ(s.Account, "acme");
}

// With no agent.json the server comes from machine.json, and the machine id alone counts as
// paired. Without a name the id "m1" is shown as the computer. The empty account is left out,
// while the false "online" stays.
TEST_F(ThisComputer, StatusAsJsonLeavesEmptyFieldsOut) {
  write("machine.json", R"({"machine":"m1","server":"https://example.test"})");
  std::istringstream in;
  std::ostringstream out, err;
  EXPECT_EQ(tenvoMain({"status", "--json"}, in, out, err), 0);
  // This is a format string: doubled braces stand for single ones, and the lone {} takes the
  // version.
  EXPECT_EQ(out.str(), fmt::format(R"({{
  "version": "{}",
  "server": "https://example.test",
  "service": "stopped",
  "paired": true,
  "online": false,
  "computer": "m1"
}}
)", proto::kVersion));
}

TEST_F(ThisComputer, StatusWithoutFilesIsUnpairedOnTheDefaultServer) {
  StatusInfo s = localStatus();
  EXPECT_FALSE(s.Paired);
  EXPECT_EQ(s.Computer, "");
  // Only the scheme is checked, so the default host may change without breaking the test.
  EXPECT_TRUE(s.Server.starts_with("https://")) << s.Server;
}

TEST(StatusText, ServiceLineByState) {
  setRussian(false);
  struct Case {
    StatusInfo status;
    std::string text;
  };
  // A stopped service is reported as not running even when the computer is paired. A running one
  // depends on Paired first, then on Online, which stays false here and gives "connecting…". The
  // account line disappears when the account is empty.
  const std::vector<Case> cases = {
      {{.Version = "1.2", .Service = "stopped", .Computer = "Desk", .Account = "acme", .Paired = true},
       "\n  Linkvane 1.2\n\n  Service:       not running\n  Computer:      Desk\n  Account:       acme\n\n"},
      {{.Version = "1.2", .Service = "running"},
       "\n  Linkvane 1.2\n\n  Service:       waiting to be connected to an account — tenvo login\n"
       "  Computer:      not connected to an account\n\n"},
      {{.Version = "1.2", .Service = "running", .Computer = "Desk", .Paired = true},
       "\n  Linkvane 1.2\n\n  Service:       running, connecting…\n  Computer:      Desk\n\n"},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    printStatusText(out, c.status);
    EXPECT_EQ(out.str(), c.text);
  }
}

TEST_F(ThisComputer, LoginWithAMachineIdExplainsWithoutWaiting) {
  write("machine.json", R"({"machine":"m1","name":"Desk"})");
  std::ostringstream out;
  int waits = 0;
  // The callback stands for one wait. A computer that already has an id gets an explanation and a
  // success result before any wait, so the counter stays at 0.
  EXPECT_FALSE(loginThisComputer(out, [&] { ++waits; }));
  EXPECT_EQ(waits, 0);
  EXPECT_EQ(out.str(),
            "Running without an account: computer “Desk”.\n"
            "To sign in: the Linkvane window → «Sign in» (or an «Add a PC» code from the web dashboard).\n");

  // The same file with an account added takes the other branch. Only the beginning of the text is
  // fixed here.
  write("machine.json", R"({"machine":"m1","name":"Desk","account":"acme"})");
  std::ostringstream again;
  EXPECT_FALSE(loginThisComputer(again, [&] { ++waits; }));
  EXPECT_TRUE(again.str().starts_with("Already connected: computer “Desk” in the account acme.\n")) << again.str();
}

// With no machine id, login needs the running service. There is none here, so it fails with code 1
// and a hint.
TEST_F(ThisComputer, LoginWithoutTheServiceFails) {
  std::ostringstream out;
  ExitError e = loginThisComputer(out, [] {});
  EXPECT_EQ(e.code, 1);
  EXPECT_EQ(e.message,
            "the DORVAgent service is not running: start it (Windows Services) or reinstall the program");
}

// Logging out while unpaired counts as success: there is a message but no error.
TEST_F(ThisComputer, LogoutWithoutAMachineTokenHasNothingToDo) {
  std::ostringstream out;
  EXPECT_FALSE(logoutThisComputer(out));
  EXPECT_EQ(out.str(), "This computer is not connected to an account.\n");
}

}  // namespace
}  // namespace dorv::app
