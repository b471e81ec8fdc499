// The client window's native bridge, as the page calls it, on a simulated computer.

#include <gtest/gtest.h>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/tray/bridge.h"
#include "app/tray/local_facts.h"
#include "base/files.h"
#include "platform/host.h"
#include "platform/sim/sim_pipes.h"
#include "support/sim_world.h"
#include "support/wait_until.h"

namespace dorv::tray {
namespace {

using namespace std::chrono_literals;

// Calls the bridge with a command and an argument, as the page does, and compares the answer and
// the error text. The bridge draws on files in the data folder, so a test writes those first, and
// then looks at what changed in the simulated registry, window state or log of opened programs.
// The members are declared in the order they depend on each other: the page address needs the
// options, and the bridge needs the page and the window slot.
struct BridgeFixture : ::testing::Test {
  BridgeFixture() {
    // Opening a file for writing does not create its folder, so write() needs this done first.
    std::filesystem::create_directories(dataDir());
    // The page address was built before this line, yet the tests below get this site from it: it
    // looks at the options when it is asked.
    options.site = "https://site.example";
  }

  void write(const std::string& name, const std::string& text) { std::ofstream(dataFile(name)) << text; }

  // Turns the error into its text so that a whole result can be compared as a pair. Both halves
  // can be filled at once, as a declined install shows.
  std::pair<std::string, std::string> call(const std::string& command, const std::string& argument = "") {
    auto [result, err] = bridge.call(command, argument);
    return {result, err ? err.message() : ""};
  }

  testing::SimWorld pc;
  TrayOptions options;
  ServerChoice servers;
  PageAddress page{options, servers};
  WindowSlot slot;
  Bridge bridge{page, slot};
};

TEST_F(BridgeFixture, AnswersFromTheDataFolderAndRefusesWhatItDoesNotKnow) {
  write("machine.json", R"({"E2E":"ab:cd","machine":"m 1","server":"https://paired.example/"})");
  write("components.json", R"({"components":{"webview":{"state":"installing"}}})");
  using Want = std::pair<std::string, std::string>;
  // The blank in "m 1" becomes a plus sign, and the slash that ends the server's address is not
  // doubled. open takes a path with one leading slash: two would name another host, browsers read
  // a backslash as a slash, and line breaks have no place in an address.
  const std::vector<std::pair<std::pair<std::string, std::string>, Want>> cases = {
      {{"e2e", ""}, {"ab:cd", ""}},
      {{"page", ""}, {"https://paired.example/client?m=m+1&v=0.6.49", ""}},
      {{"components", ""}, {R"({"components":{"webview":{"state":"installing"}}})", ""}},
      {{"agent", ""}, {"missing", ""}},
      {{"open", "/devices"}, {"ok", ""}},
      {{"open", "//evil.example/x"}, {"", "not allowed"}},
      {{"open", "https://evil.example"}, {"", "not allowed"}},
      {{"open", "/a\\b"}, {"", "not allowed"}},
      {{"open", "/a\r\nHost: x"}, {"", "not allowed"}},
      {{"open", "/a\nb"}, {"", "not allowed"}},
      {{"theme", "dark"}, {"ok", ""}},
      {{"nope", ""}, {"", "unknown command"}},
  };
  for (const auto& [asked, want] : cases) EXPECT_EQ(call(asked.first, asked.second), want) << asked.first << " " << asked.second;
}

TEST_F(BridgeFixture, ThePageOfAComputerThatWaitsForItsPairing) {
  // A pairing code takes the place of the machine id in the address, with its blank encoded the
  // same way.
  write("machine.json", R"({"pair_code":"AB 12","server":"http://plain.example"})");
  // Only an https:// server of the agent's is followed; otherwise the site option.
  EXPECT_EQ(call("page").first, "https://site.example/client?pair=AB+12&v=0.6.49");
  // Without the file there is neither a machine nor a code, and the page is still given an
  // address, with an empty m.
  std::filesystem::remove(dataFile("machine.json"));
  EXPECT_EQ(call("page").first, "https://site.example/client?m=&v=0.6.49");
}

TEST_F(BridgeFixture, AutostartIsTheRunKeysValue) {
  EXPECT_EQ(call("autostart.set", "0"), (std::pair<std::string, std::string>{"0", ""})) << "nothing to remove is fine";
  EXPECT_EQ(call("autostart.get").first, "0");
  EXPECT_EQ(call("autostart.set", "1"), (std::pair<std::string, std::string>{"1", ""}));
  EXPECT_EQ(call("autostart.get").first, "1");
  auto value = plat::host().registry->get(plat::Hive::CurrentUser, "Software\\Microsoft\\Windows\\CurrentVersion\\Run", "DORV");
  // The outer result says that the registry could be read, the inner one that the value exists.
  ASSERT_TRUE(value && *value);
  // The quotes keep a program path with blanks in one piece, so that --tray stays a separate
  // argument.
  EXPECT_EQ((*value)->sz, "\"" + *plat::host().env->exePath() + "\" --tray");
  // An argument other than "1" switches autostart off, so "yes" removes the value set above.
  EXPECT_EQ(call("autostart.set", "yes").first, "0");
  EXPECT_EQ(call("autostart.get").first, "0");
}

TEST_F(BridgeFixture, TheClaimComesFromTheAgentsPipeOrItsFileWhenThereIsNoPipe) {
  write("machine.json", R"({"machine":"m1"})");
  // The blanks and the newline around the claim must not reach the page.
  write("claim", "  file-claim\n");
  EXPECT_EQ(call("claim"), (std::pair<std::string, std::string>{R"({"claim":"file-claim","machine":"m1"})", ""}));

  // The pipe exists before the thread and the call start, so the bridge cannot miss it and fall
  // back to the file.
  auto server = plat::host().pipes->listen("DORV-claim", "");
  ASSERT_TRUE(server);
  std::thread serve([&] {
    // The limit lets the thread end, and the join below return, even if the bridge never connects.
    auto client = (*server)->waitClient(Context::background().withTimeout(5s));
    ASSERT_TRUE(client);
    EXPECT_FALSE((*client)->write("pipe-claim"));
  });
  // The file still holds its own claim, so this answer shows that the pipe goes first.
  EXPECT_EQ(call("claim").first, R"({"claim":"pipe-claim","machine":"m1"})");
  serve.join();
  // Only after the join, as the thread uses the listener. The pipe has to be gone before the
  // blocked one takes its name.
  server->reset();

  // A pipe that is there but never free means the agent is there: no falling back to the file.
  pc.blockPipe("DORV-claim");
  EXPECT_EQ(call("claim"), (std::pair<std::string, std::string>{"", "no claim"}));

  // With the pipe's socket removed the claim in the file counts again, so the refusal now comes
  // from machine.json, which names no machine.
  std::filesystem::remove(plat::sim::SimPipes(pc.world()).socketPath("DORV-claim"));
  write("machine.json", R"({"pair_code":"X"})");
  EXPECT_EQ(call("claim"), (std::pair<std::string, std::string>{"", "no claim"})) << "no machine yet";
}

TEST_F(BridgeFixture, OpenAndLogStartTheComputersOwnPrograms) {
  write("machine.json", R"({"server":"https://paired.example"})");
  EXPECT_EQ(call("open", "/devices"), (std::pair<std::string, std::string>{"ok", ""}));
  EXPECT_EQ(call("log"), (std::pair<std::string, std::string>{"ok", ""}));
  // rundll32 and notepad record what they opened; they run detached.
  auto opened = [&] { return readFile(pc.root() + "/state/opened.log").valueOr(""); };
  // Both programs write to the log at their own pace after call has returned, so the test polls
  // instead of reading once.
  EXPECT_TRUE(testing::waitUntil([&] {
    return opened().find("https://paired.example/devices") != std::string::npos &&
           opened().find("agent.log") != std::string::npos;
  }, 10s)) << opened();
}

TEST_F(BridgeFixture, ThemeActsOnlyOnARealWindowAndInstallAsksForElevation) {
  const auto before = pc.state("gui.json");
  // kOpening marks a window on its way and is no handle, so there is nothing yet to colour.
  slot.set(WindowSlot::kOpening);
  EXPECT_EQ(call("theme", "dark").first, "ok");
  EXPECT_EQ(pc.state("gui.json"), before) << "no window yet, nothing changes";

  EXPECT_EQ(call("install"), (std::pair<std::string, std::string>{"ok", ""}));
  const auto runas = pc.state("gui.json")["runas"];
  ASSERT_EQ(runas.size(), 1u);
  EXPECT_EQ(runas[0]["file"], "msiexec.exe");
  // There is no machine.json here, so the address comes from the site option. It is quoted to
  // reach the installer as one argument.
  EXPECT_EQ(runas[0]["params"], "/i \"https://site.example/dl/DORV-setup.msi\"");
  // From here on the simulated elevation request fails with this error.
  pc.editState("gui.json", [](auto& g) { g["runas_error"] = 1223; });
  auto [result, err] = call("install");
  // The command itself was carried out, so the answer stays "ok" and the failure travels in the
  // error beside it.
  EXPECT_EQ(result, "ok");
  EXPECT_FALSE(err.empty()) << "the declined prompt reaches the page";
}

}  // namespace
}  // namespace dorv::tray
