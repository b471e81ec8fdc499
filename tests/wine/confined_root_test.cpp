/*
 * Exercises a ConfinedRoot on a real temporary folder, where paths are taken relative to the root
 * and must not lead out of it. The fixture opens the root on an "inside" subfolder, which leaves
 * the level above free for files the root must never reach. Tests act through root_ and check the
 * outer level with plain file functions that are not confined. Operations returning Error convert
 * to true on failure, hence the many ASSERT_FALSE lines around calls that should succeed.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>

#include "base/files.h"
#include "base/utf16_win32.h"
#include "platform/host.h"
#include "test_support.h"

namespace dorv::plat {
namespace {

class WinConfinedRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running at the same time out of each other's folders. Ids
    // are reused, so a leftover folder of the same name is deleted first.
    dir_ = host().env->tempDir() + "\\dorv-root-" + std::to_string(::GetCurrentProcessId());
    std::error_code ignored;
    std::filesystem::remove_all(widen(dir_), ignored);
    ASSERT_FALSE(createDirectories(dir_ + "\\inside"));
    auto opened = host().files->openRoot(dir_ + "\\inside");
    ASSERT_TRUE(opened) << opened.error().message();
    root_ = std::move(*opened);
  }
  void TearDown() override {
    // The root goes before the folder is deleted, because Windows can refuse to remove a folder
    // that is still held open.
    root_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(widen(dir_), ignored);
  }

  Error writeFile(std::string_view rel, std::string_view bytes, bool exclusive = false) {
    auto f = root_->create(rel, exclusive);
    if (!f) return f.error();
    return (*f)->write(bytes);
  }

  std::string readAll(std::string_view rel) {
    auto f = root_->openRead(rel);
    // An open failure comes back as text in angle brackets, so a failed comparison prints the
    // reason instead of an empty string.
    if (!f) return "<" + f.error().message() + ">";
    std::string out;
    // Deliberately tiny, so that ordinary contents need several reads: the 12 bytes of "hello,
    // world" arrive as at most 7 and then the rest.
    char buf[7];
    for (;;) {
      auto n = (*f)->read(buf, sizeof buf);
      if (!n || *n == 0) return out;
      out.append(buf, *n);
    }
  }

  std::string dir_;
  std::unique_ptr<ConfinedRoot> root_;
};

TEST_F(WinConfinedRoot, PathsThatLeaveTheFolderAreRefused) {
  ASSERT_FALSE(writeAtomic(dir_ + "\\outside.txt", "secret"));
  for (const char* rel : {"..\\outside.txt", "../outside.txt", "a\\..\\..\\outside.txt", "\\outside.txt",
                          "/outside.txt", "C:\\outside.txt", "C:outside.txt", "file.txt:stream",
                          "\\\\?\\C:\\outside.txt"}) {
    SCOPED_TRACE(rel);
    EXPECT_TRUE(root_->openRead(rel).error().is(kPathEscapes));
    EXPECT_TRUE(root_->create(rel, false).error().is(kPathEscapes));
    EXPECT_TRUE(root_->lstat(rel).error().is(kPathEscapes));
    EXPECT_TRUE(root_->remove(rel).is(kPathEscapes));
  }
  // The create and remove calls above would have emptied or deleted this file had one of them got
  // through.
  EXPECT_EQ(*readFile(dir_ + "\\outside.txt"), "secret");
}

TEST_F(WinConfinedRoot, FilesAtOffsetsAndWhatTheyAre) {
  {
    auto f = root_->create("blocks.bin", true);
    ASSERT_TRUE(f) << f.error().message();
    // The length is set before any data, so the block at offset 6 ends exactly at the end of the
    // file: 6 + 4 = 10.
    ASSERT_FALSE((*f)->setLength(10));
    // Written out of order, as parallel block writers do.
    ASSERT_FALSE((*f)->writeAt(6, "WXYZ"));
    ASSERT_FALSE((*f)->writeAt(0, "ab"));
  }
  auto r = root_->openRead("blocks.bin");
  ASSERT_TRUE(r);
  char buf[8] = {};
  // Asks for 8 bytes where only 4 are left; the short count is a success and bounds the string
  // built from buf.
  auto n = (*r)->readAt(6, buf, sizeof buf);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(std::string(buf, *n), "WXYZ");
  // Offset 10 is the end of the file, which reads as zero bytes and not as an error.
  auto past = (*r)->readAt(10, buf, sizeof buf);
  ASSERT_TRUE(past) << past.error().message();
  EXPECT_EQ(*past, 0u);
  auto st = (*r)->stat();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->size, 10u);
  EXPECT_FALSE(st->isDir || st->isLink || st->isSpecial);
  ASSERT_FALSE(root_->mkdirs("a"));
  ASSERT_FALSE(root_->mkdirs("b"));
  // The second argument caps the listing: the root holds blocks.bin, a and b, so a cap of 2 gives
  // 2 entries and no cap gives 3.
  EXPECT_EQ(root_->readDir("", 2)->size(), 2u);
  EXPECT_EQ(root_->readDir("")->size(), 3u);
}

TEST_F(WinConfinedRoot, FilesAreWrittenReadRenamedListedAndRemoved) {
  ASSERT_FALSE(root_->mkdirs("sub/deeper"));
  // Written with backslashes and read back with forward slashes: both spellings name the same
  // file, non-ASCII letters included.
  ASSERT_FALSE(writeFile("sub\\deeper\\флешка.txt", "hello, world"));
  EXPECT_EQ(readAll("sub/deeper/флешка.txt"), "hello, world");

  // Creating again truncates; an exclusive create of an existing file is code 80.
  ASSERT_FALSE(writeFile("sub/deeper/флешка.txt", "short"));
  EXPECT_EQ(readAll("sub/deeper/флешка.txt"), "short");
  EXPECT_TRUE(root_->create("sub/deeper/флешка.txt", true).error().isSys(80));

  auto st = root_->lstat("sub/deeper/флешка.txt");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->size, 5u);
  EXPECT_FALSE(st->isDir);
  EXPECT_FALSE(st->isLink);

  // A whole number of seconds survives the file system's time resolution, so the value read back
  // can be compared for equality.
  auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  ASSERT_FALSE(root_->setTimes("sub/deeper/флешка.txt", when));
  EXPECT_EQ(root_->lstat("sub/deeper/флешка.txt")->mtime, when);

  ASSERT_FALSE(root_->rename("sub/deeper/флешка.txt", "sub/moved.txt"));
  auto list = root_->readDir("sub");
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  // Directory listings promise no order, so the entries are sorted by name before being checked by
  // index.
  std::sort(list->begin(), list->end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  EXPECT_EQ((*list)[0].name, "deeper");
  EXPECT_TRUE((*list)[0].isDir);
  EXPECT_EQ((*list)[1].name, "moved.txt");
  EXPECT_FALSE((*list)[1].isDir);

  ASSERT_FALSE(root_->remove("sub/moved.txt"));
  // Works on the folder because the rename has already moved its only file out.
  ASSERT_FALSE(root_->remove("sub/deeper"));
  EXPECT_EQ(root_->readDir("sub")->size(), 0u);
}

TEST_F(WinConfinedRoot, MissingPathsAreCodeTwo) {
  // Win32 usually reports a missing folder on the way as code 3 and a missing file as 2; callers
  // of the root get 2 for both.
  for (const char* rel : {"absent.txt", "no/such/folder.txt"}) {
    SCOPED_TRACE(rel);
    EXPECT_TRUE(root_->openRead(rel).error().isSys(2));
    EXPECT_TRUE(root_->lstat(rel).error().isSys(2));
  }
  EXPECT_TRUE(root_->readDir("absent").error().isSys(2));
  EXPECT_TRUE(host().files->openRoot(dir_ + "\\absent").error().isSys(2));
}

TEST_F(WinConfinedRoot, LinksOutOfTheFolderAreNotFollowed) {
  if (testing::underWine()) GTEST_SKIP() << "Wine shows its folder links as plain folders";
  ASSERT_FALSE(createDirectories(dir_ + "\\elsewhere"));
  ASSERT_FALSE(writeAtomic(dir_ + "\\elsewhere\\file.txt", "secret"));
  std::wstring link = widen(dir_ + "\\inside\\link");
  // Making links normally needs a privilege; the second flag lets Windows grant it without one in
  // developer mode. Where that fails too, the test is skipped, since it would have no link to try.
  if (!::CreateSymbolicLinkW(link.c_str(), widen(dir_ + "\\elsewhere").c_str(),
                             SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    GTEST_SKIP() << "this system makes no folder links here (error " << ::GetLastError() << ")";
  }
  EXPECT_TRUE(root_->openRead("link/file.txt").error().is(kPathEscapes));
  EXPECT_TRUE(root_->create("link/new.txt", false).error().is(kPathEscapes));
  EXPECT_TRUE(root_->readDir("link").error().is(kPathEscapes));
  EXPECT_TRUE(root_->mkdirs("link/sub").is(kPathEscapes));
  // lstat describes the link itself without going through it, so it succeeds where the calls above
  // are refused.
  EXPECT_TRUE(root_->lstat("link")->isLink);
  EXPECT_FALSE(fileExists(dir_ + "\\elsewhere\\new.txt"));
}

}  // namespace
}  // namespace dorv::plat
