#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/paths.h"
#include "base/sddl.h"

namespace dorv {
namespace {

namespace fs = std::filesystem;

// Gives each test its own folder, named after the process and the test, so that tests can run side
// by side. It is removed before it is created because an earlier run with the same process id may
// have left files in it.
class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("dorv-files-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  // Counts only the direct entries of the folder. A leftover temporary next to the target would
  // raise the count above one.
  size_t entries() const {
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
  }
  fs::path dir_;
};

// Who may read a file shows in the POSIX mode; Windows keeps access lists instead, which the
// Windows backend's own tests check.
void expectPosixMode([[maybe_unused]] const std::string& path, [[maybe_unused]] unsigned mode) {
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, mode);
#endif
}

void expectOwnerOnly(const std::string& path) { expectPosixMode(path, 0600u); }

TEST_F(Files, WriteSddlReplacesWholeAndLeavesNoTemporary) {
  std::string p = path("agent.json");
  ASSERT_FALSE(writeSDDL(p, "old", kPrivateSddl));
  ASSERT_FALSE(writeSDDL(p, "new content", kPrivateSddl));
  EXPECT_EQ(*readFile(p), "new content");
  EXPECT_EQ(entries(), 1u);
  expectOwnerOnly(p);
}

TEST_F(Files, WriteSddlWithBadDescriptorKeepsTheOldFile) {
  std::string p = path("claim");
  ASSERT_FALSE(writeSDDL(p, "old", kPrivateSddl));
  // X is no known entry type, so the descriptor is refused and the old content must survive.
  EXPECT_TRUE(writeSDDL(p, "new", "D:P(X;;FA;;;SY)"));
  EXPECT_EQ(*readFile(p), "old");
  EXPECT_EQ(entries(), 1u);
}

TEST_F(Files, FailedRenameRemovesTheTemporary) {
  std::string target = path("target");
  fs::create_directories(target + "/occupied");  // renaming a file over a non-empty folder fails
  EXPECT_TRUE(writeSDDL(target, "x", kPrivateSddl));
  EXPECT_TRUE(writeAtomic(target, "x"));
  EXPECT_TRUE(writeReadable(target, "x"));
  // The one entry is the target folder itself; its subfolder is not counted.
  EXPECT_EQ(entries(), 1u);
}

TEST_F(Files, WriteAtomicIsOwnerOnly) {
  std::string p = path("token");
  ASSERT_FALSE(writeAtomic(p, "secret"));
  EXPECT_EQ(*readFile(p), "secret");
  expectOwnerOnly(p);
}

TEST_F(Files, WriteReadableReplacesWholeAndLetsEveryoneRead) {
  std::string p = path("machine.json");
  ASSERT_FALSE(writeReadable(p, "old content"));
  ASSERT_FALSE(writeReadable(p, "new"));
  EXPECT_EQ(*readFile(p), "new");
  EXPECT_EQ(entries(), 1u);
  expectPosixMode(p, 0644u);
}

// A second rollback moves the failed build onto the .bad of the first.
TEST_F(Files, RenameReplacesAFileThere) {
  std::string from = path("dorv-agent.exe"), to = path("dorv-agent.exe.bad");
  ASSERT_FALSE(writeAtomic(from, "0.7.1 build"));
  ASSERT_FALSE(writeAtomic(to, "0.7.0 build"));
  ASSERT_FALSE(renameFile(from, to));
  EXPECT_EQ(*readFile(to), "0.7.1 build");
  EXPECT_FALSE(fileExists(from));
}

TEST_F(Files, MissingFileIsNotExist) {
  auto r = readFile(path("absent"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kNotExist));
  // Removing a file that is not there counts as success, unlike reading it.
  EXPECT_FALSE(removeFile(path("absent")));
}

TEST_F(Files, NamesOutsideTheAnsiCodePageSurviveJoinsAndWrites) {
  // Ω and 中 are in no Western code page; é is in most but spelled differently in each.
  std::string folder = joinPath(fromPath(dir_), "Données Ω 中");
  ASSERT_FALSE(createDirectories(folder));
  std::string file = joinPath(folder, "agent.json");
  EXPECT_TRUE(file.starts_with(folder)) << file;
  EXPECT_TRUE(file.ends_with("agent.json")) << file;
  // Text turned into a path and back must be unchanged, or the same folder would have two names.
  EXPECT_EQ(fromPath(toPath(file).parent_path()), folder);
  ASSERT_FALSE(writeAtomic(file, "{}"));
  EXPECT_EQ(*readFile(file), "{}");
  EXPECT_TRUE(fs::exists(toPath(file)));
}

TEST(Sddl, ParsesTheAccessListsTheSystemWrites) {
  auto priv = parseSddl("D:P(A;;FA;;;SY)(A;;FA;;;BA)");
  ASSERT_TRUE(priv);
  EXPECT_TRUE(priv->daclProtected);
  ASSERT_EQ(priv->dacl.size(), 2u);
  EXPECT_EQ(priv->dacl[1].sid, "BA");
  // Full access for the system (SY) and administrators (BA) maps to the owner's read and write
  // bits.
  EXPECT_EQ(priv->posixMode(), 0600u);
  auto shared = parseSddl("D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;BU)");
  ASSERT_TRUE(shared);
  // Read access for ordinary users (BU) adds the read bits of group and others, which turns 0600
  // into 0644.
  EXPECT_EQ(shared->posixMode(), 0644u);
  auto owned = parseSddl("O:SYG:SYD:PAI(A;OICI;FA;;;SY)");
  ASSERT_TRUE(owned);
  EXPECT_EQ(owned->owner, "SY");
  // In turn: an entry with five fields in place of six, an unknown section, an unclosed bracket
  // and an unknown entry type.
  for (const char* bad : {"D:P(A;;FA;;SY)", "X:P", "D:P(A;;FA;;;SY", "D:P(Q;;FA;;;SY)"}) {
    EXPECT_FALSE(parseSddl(bad)) << bad;
  }
}

}  // namespace
}  // namespace dorv
