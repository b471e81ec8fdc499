// Swapping a downloaded build in beside the running one, and rolling a failed one back: the
// running build is always either in place or put back.

#include <gtest/gtest.h>

#include <filesystem>

#include "agent/update/release_files.h"
#include "release_folder.h"
#include "support/log_capture.h"

namespace dorv::agent::update {
namespace {

using testing::ReleaseFolder;

TEST(SwapIn, KeepsTheRunningBuildAsThePreviousOneAndMarksTheNewOneUnconfirmed) {
  ReleaseFolder folder;
  const ReleaseFiles& f = folder.files;
  folder.put(f.exe, "0.6.49 build");
  folder.put(f.newBuild(), "0.7.0 build");
  // An older previous build is already there, so the swap also has to replace an existing file.
  folder.put(f.previous(), "0.6.48 build");
  // The returned error is true when something failed, so false means the swap went through.
  ASSERT_FALSE(swapIn(f, "0.6.49"));
  EXPECT_EQ(folder.at(f.exe), "0.7.0 build");
  EXPECT_EQ(folder.at(f.previous()), "0.6.49 build");
  // The marker names the version that was replaced, 0.6.49, and not the one just installed.
  EXPECT_EQ(folder.at(f.pending()), "0.6.49");
  // Masking with `all` keeps the permission bits apart from the file type; what remains must be
  // exactly read and write for the owner.
  EXPECT_EQ(std::filesystem::status(f.pending()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_FALSE(folder.at(f.newBuild()));
}

TEST(SwapIn, AFailedSwapLeavesTheRunningBuildInPlaceAndNoDownload) {
  struct Case {
    std::string name;
    bool download;       // the .new file is there
    bool markerBlocked;  // a folder stands where the marker goes
  };
  for (const Case& tc : std::vector<Case>{
           {"download missing", false, false},
           {"marker cannot be written", true, true},
       }) {
    // Created anew for each case, so the count of one log line below belongs to that case alone.
    dorv::testing::ScopedLogCapture logs;
    ReleaseFolder folder;
    const ReleaseFiles& f = folder.files;
    folder.put(f.exe, "0.6.49 build");
    if (tc.download) folder.put(f.newBuild(), "0.7.0 build");
    // The marker's path becomes a folder with something in it, so no file can be written or
    // renamed over it. The swap then fails although the download is present.
    if (tc.markerBlocked) std::filesystem::create_directories(f.pending() + "/x");
    EXPECT_TRUE(swapIn(f, "0.6.49")) << tc.name;
    EXPECT_EQ(folder.at(f.exe), "0.6.49 build") << tc.name;
    // In the blocked case this proves that the download was removed, since it was put there above.
    EXPECT_FALSE(folder.at(f.newBuild())) << tc.name;
    // The running build must not be left under the previous name either: a failed swap ends with
    // the files as they were, less the download.
    EXPECT_FALSE(folder.at(f.previous())) << tc.name;
    EXPECT_EQ(logs->withMessage("update swap").size(), 1u) << tc.name;
  }
}

TEST(Rollback, PutsThePreviousBuildBackAndTheFailedOneAside) {
  ReleaseFolder folder;
  const ReleaseFiles& f = folder.files;
  folder.put(f.exe, "0.7.0 build");
  folder.put(f.previous(), "0.6.49 build");
  // True means the previous build was put back; the failed one is kept under another name instead
  // of being deleted.
  EXPECT_TRUE(rollback(f));
  EXPECT_EQ(folder.at(f.exe), "0.6.49 build");
  EXPECT_EQ(folder.at(f.bad()), "0.7.0 build");
  EXPECT_FALSE(folder.at(f.previous()));
}

TEST(Rollback, WithoutAPreviousBuildKeepsTheRunningOne) {
  dorv::testing::ScopedLogCapture logs;
  ReleaseFolder folder;
  const ReleaseFiles& f = folder.files;
  folder.put(f.exe, "0.7.0 build");
  EXPECT_FALSE(rollback(f));
  EXPECT_EQ(folder.at(f.exe), "0.7.0 build");
  // With nothing to take its place, the running build must not be moved aside at all.
  EXPECT_FALSE(folder.at(f.bad()));
  EXPECT_EQ(logs->withMessage("no previous build to roll back to, keeping this one").size(), 1u);
}

}  // namespace
}  // namespace dorv::agent::update
