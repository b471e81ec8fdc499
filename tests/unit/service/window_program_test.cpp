// dorv.exe beside the agent, brought up to date from the window program the agent carries (a
// placeholder here: a development build carries none).

#include "app/service/window_program.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "base/files.h"
#include "base/paths.h"
#include "support/log_capture.h"

namespace dorv::app {
namespace {

namespace fs = std::filesystem;

// The bytes given to syncClient as the carried program. The tests tell copies apart by the number
// at the end, 0.6.45 to 0.6.49.
constexpr std::string_view kCarried = "window program 0.6.49";

// Each test lays out files in a folder of its own, runs sync once or more, and compares the names
// and bytes left there. Helpers take names relative to that folder.
class WindowProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("dorv-window-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                       "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  std::string file(const std::string& name) const { return fromPath(dir / name); }
  // A file that cannot be read gives nullopt, which keeps "absent" apart from "empty" and compares
  // directly with the optional fields of a case.
  std::optional<std::string> content(const std::string& name) const {
    auto text = readFile(file(name));
    return text ? std::optional(*text) : std::nullopt;
  }
  void write(const std::string& name, std::string_view bytes) const {
    std::ofstream(dir / name, std::ios::binary) << bytes;
  }
  // A folder by that name with a file in it: it can be neither deleted nor replaced by a file,
  // as a copy still in use cannot.
  void block(const std::string& name) const {
    // The folder has to come first: an ofstream creates no folders and would fail here without a
    // word, leaving nothing that blocks.
    fs::create_directories(dir / name);
    write(name + "/in-use", "x");
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(fromPath(e.path().filename()));
    // Expected lists are written in sorted order because directory_iterator promises none. Folders
    // are listed too, so a blocked name counts as an entry.
    std::sort(out.begin(), out.end());
    return out;
  }
  // The agent's path only tells which folder to work in; two of the tests call this with no
  // dorv-agent.exe there.
  void sync(std::string_view embedded) const { syncClient(embedded, file("dorv-agent.exe")); }

  fs::path dir;
};

TEST_F(WindowProgram, ReplacedOnlyWhenInstalledAndDifferent) {
  struct Case {
    const char* name;
    std::optional<std::string> installed;
    std::string_view embedded;
    std::optional<std::string> after;
    std::vector<std::string> files;  // beside the agent afterwards
    bool replaced;
  } cases[] = {
      {"absent: never created", std::nullopt, kCarried, std::nullopt, {"dorv-agent.exe"}, false},
      {"equal: untouched", std::string(kCarried), kCarried, std::string(kCarried), {"dorv-agent.exe", "dorv.exe"},
       false},
      {"different: replaced, the old copy kept aside", "window program 0.6.48", kCarried, std::string(kCarried),
       {"dorv-agent.exe", "dorv.exe", "dorv.exe.old"}, true},
      {"a development build carries none: left alone", "window program 0.6.48", "", "window program 0.6.48",
       {"dorv-agent.exe", "dorv.exe"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    write("dorv-agent.exe", "agent");
    if (c.installed) write("dorv.exe", *c.installed);
    // A new capture for each case, begun before the sync, keeps one case's messages from being
    // counted in the next.
    dorv::testing::ScopedLogCapture logs;
    sync(c.embedded);
    EXPECT_EQ(content("dorv.exe"), c.after);
    // The full listing also shows that no dorv.exe.new stays behind after a replacement.
    EXPECT_EQ(names(), c.files);
    auto told = logs->withMessage("window updated with the agent");
    // An assertion that stops the test, since told[0] is read below.
    ASSERT_EQ(told.size(), c.replaced ? 1u : 0u);
    if (c.replaced) {
      EXPECT_EQ(std::get<std::string>(*dorv::testing::LogCapture::attr(told[0], "file")), file("dorv.exe"));
      EXPECT_EQ(std::get<std::string>(*dorv::testing::LogCapture::attr(told[0], "version")), "0.6.49");
      EXPECT_EQ(content("dorv.exe.old"), c.installed);
    }
    // This also runs after a successful replacement, so withMessage must not take "window updated
    // with the agent" for a match of its beginning.
    EXPECT_TRUE(logs->withMessage("window update").empty());
  }
}

TEST_F(WindowProgram, EarlierOldCopiesGoUnlessStillInUse) {
  write("dorv.exe", "window program 0.6.48");
  write("dorv.exe.old", "window program 0.6.46");
  write("dorv.exe.old-1700000000000000000", "window program 0.6.45");
  sync(kCarried);
  // Both earlier copies are gone, and the name dorv.exe.old is free again for the 0.6.48 just
  // replaced.
  EXPECT_EQ(names(), (std::vector<std::string>{"dorv.exe", "dorv.exe.old"}));
  EXPECT_EQ(content("dorv.exe.old"), "window program 0.6.48");

  // An old copy that cannot go yet keeps its name; the next one is named by the time.
  fs::remove(dir / "dorv.exe.old");
  block("dorv.exe.old");
  write("dorv.exe", "window program 0.6.47");
  sync(kCarried);
  EXPECT_EQ(content("dorv.exe"), kCarried);
  auto files = names();
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[1], "dorv.exe.old");
  ASSERT_TRUE(files[2].starts_with("dorv.exe.old-")) << files[2];
  // 13 is the length of "dorv.exe.old-", so everything from there on must be a digit.
  EXPECT_EQ(files[2].find_first_not_of("0123456789", 13), std::string::npos) << files[2];
  EXPECT_EQ(content(files[2]), "window program 0.6.47");
}

TEST_F(WindowProgram, AFailedReplacementLeavesTheInstalledProgramAndIsLogged) {
  write("dorv.exe", "window program 0.6.48");
  // With a folder in the way at dorv.exe.new, the new bytes cannot be put there, so the update
  // fails while dorv.exe still holds 0.6.48.
  block("dorv.exe.new");
  dorv::testing::ScopedLogCapture logs;
  sync(kCarried);
  EXPECT_EQ(content("dorv.exe"), "window program 0.6.48");
  // No old copy may remain: the installed program was either not moved aside or moved back.
  EXPECT_FALSE(fs::exists(dir / "dorv.exe.old"));
  auto warned = logs->withMessage("window update");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(std::get<std::string>(*dorv::testing::LogCapture::attr(warned[0], "file")), file("dorv.exe"));
  EXPECT_TRUE(logs->withMessage("window updated with the agent").empty());
}

#ifndef _WIN32
// A window program that runs keeps its file open under the old copy's name.
TEST_F(WindowProgram, ARunningProgramKeepsItsFileWhileReplaced) {
  write("dorv.exe", "window program 0.6.48");
  // Opened before the sync and read after it. If dorv.exe were overwritten in place instead of
  // renamed, this stream would deliver the new bytes.
  std::ifstream running(dir / "dorv.exe", std::ios::binary);
  sync(kCarried);
  EXPECT_EQ(content("dorv.exe"), kCarried);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::string stillRunning((std::istreambuf_iterator<char>(running)), std::istreambuf_iterator<char>());
  EXPECT_EQ(stillRunning, "window program 0.6.48");
  EXPECT_EQ(content("dorv.exe.old"), "window program 0.6.48");
}
#endif

}  // namespace
}  // namespace dorv::app
