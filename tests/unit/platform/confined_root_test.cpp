/*
 * Exercises a file root that must keep every path inside one folder, on a real temporary directory
 * with links leading out of it. The fixture places the root beside an "outside" folder, so an
 * escape would reach a real file and not just a missing one. The tests cover refused escapes, then
 * reads, writes and metadata inside the root. The last test uses a SimWorld instead and checks the
 * simulated owner and access list calls.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "platform/sim/sim_file_security.h"
#include "support/sim_world.h"

namespace dorv::plat {
namespace {

namespace fs = std::filesystem;

class ConfinedRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's folders.
    base_ = fs::temp_directory_path() / ("confined-" + std::to_string(::getpid()));
    fs::create_directories(base_ / "root/sub");
    fs::create_directories(base_ / "outside");
    std::ofstream(base_ / "outside/secret.txt") << "secret";
    std::ofstream(base_ / "root/sub/a.txt") << "hello";
    // One link is a folder and the other a file, so that a link can be met in the middle of a path
    // as well as at its end.
    fs::create_symlink(base_ / "outside", base_ / "root/link");
    fs::create_symlink(base_ / "outside/secret.txt", base_ / "root/filelink");
    auto r = sim::openPosixRoot((base_ / "root").string());
    ASSERT_TRUE(r) << r.error().message();
    root_ = std::move(*r);
  }
  void TearDown() override { fs::remove_all(base_); }

  fs::path base_;
  std::unique_ptr<ConfinedRoot> root_;
};

TEST_F(ConfinedRootTest, EscapesAreRefused) {
  // Covers climbing out at once, climbing out after going down, absolute paths in both styles, and
  // links. In "sub/../../outside" the first ".." only returns to the root and the second one
  // leaves it. The last entry does the same with backslashes.
  for (const char* rel : {"../outside/secret.txt", "sub/../../outside/secret.txt", "/etc/passwd", "C:\\x",
                          "link/secret.txt", "filelink", "sub\\..\\..\\outside\\secret.txt"}) {
    auto f = root_->openRead(rel);
    EXPECT_FALSE(f) << rel;
    if (!f) {
      EXPECT_TRUE(f.error().is(kPathEscapes)) << rel << ": " << f.error().message();
    }
  }
  // Creating through a link must be refused before anything is made on the far side, which the
  // exists check confirms.
  EXPECT_TRUE(root_->create("link/new.txt", true).error().is(kPathEscapes));
  EXPECT_TRUE(root_->mkdirs("link/deeper").is(kPathEscapes));
  EXPECT_FALSE(fs::exists(base_ / "outside/new.txt"));
}

TEST_F(ConfinedRootTest, FilesAtOffsetsAndWhatTheyAre) {
  {
    // The inner scope closes the writer before the file is opened again for reading.
    auto f = root_->create("sub/blocks.bin", true);
    ASSERT_TRUE(f) << f.error().message();
    ASSERT_FALSE((*f)->setLength(10));
    // Written out of order, as parallel block writers do.
    ASSERT_FALSE((*f)->writeAt(6, "WXYZ"));
    ASSERT_FALSE((*f)->writeAt(0, "ab"));
  }
  auto r = root_->openRead("sub/blocks.bin");
  ASSERT_TRUE(r);
  char buf[8] = {};
  // Eight bytes are asked for at offset 6 of a 10-byte file, so four come back. A read that starts
  // at the end gives 0 bytes and no error.
  auto n = (*r)->readAt(6, buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "WXYZ");
  EXPECT_EQ(*(*r)->readAt(10, buf, sizeof buf), 0u);
  n = (*r)->readAt(0, buf, 3);
  // The writes filled bytes 0 to 1 and 6 to 9. Byte 2 lies in the gap left by setLength and reads
  // as zero.
  EXPECT_EQ(std::string(buf, *n), std::string("ab\0", 3));
  auto st = (*r)->stat();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->size, 10u);
  EXPECT_FALSE(st->isDir || st->isLink || st->isSpecial);

  // A pipe is neither file nor folder, and opening it to read does not wait for a writer.
  ASSERT_EQ(::mkfifo((base_ / "root/fifo").c_str(), 0644), 0);
  EXPECT_TRUE(root_->lstat("fifo")->isSpecial);
  auto fifo = root_->openRead("fifo");
  ASSERT_TRUE(fifo);
  EXPECT_TRUE((*fifo)->stat()->isSpecial);
  EXPECT_TRUE(root_->lstat("link")->isLink);
  EXPECT_FALSE(root_->lstat("link")->isSpecial);

  // The second argument caps the number of entries. Without it the root lists four: sub, link,
  // filelink and fifo.
  EXPECT_EQ(root_->readDir("", 2)->size(), 2u);
  EXPECT_EQ(root_->readDir("")->size(), 4u);
}

TEST_F(ConfinedRootTest, OperationsInside) {
  auto f = root_->openRead("sub\\a.txt");
  ASSERT_TRUE(f);
  char buf[16];
  EXPECT_EQ(*(*f)->read(buf, sizeof buf), 5u);

  ASSERT_FALSE(root_->mkdirs("x/y"));
  auto w = root_->create("x/y/part.tmp", true);
  ASSERT_TRUE(w);
  ASSERT_FALSE((*w)->write("data"));
  // With true as its second argument, create refuses a name that already exists instead of
  // truncating the file.
  EXPECT_TRUE(root_->create("x/y/part.tmp", true).error().isSys(win::kFileExists));
  ASSERT_FALSE(root_->rename("x/y/part.tmp", "x/y/done.txt"));
  auto st = root_->lstat("x/y/done.txt");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->size, 4u);
  EXPECT_TRUE(root_->lstat("link")->isLink);
  // Whole seconds, so the time comes back equal even where the file system stores coarser times
  // than the clock.
  auto mtime = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  ASSERT_FALSE(root_->setTimes("x/y/done.txt", mtime));
  EXPECT_EQ(root_->lstat("x/y/done.txt")->mtime, mtime);

  auto entries = root_->readDir("x/y");
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].name, "done.txt");
  ASSERT_FALSE(root_->remove("x/y/done.txt"));
  EXPECT_TRUE(root_->lstat("x/y/done.txt").error().isSys(win::kFileNotFound));
  // Removing a link removes the link, never what it points at.
  ASSERT_FALSE(root_->remove("filelink"));
  EXPECT_TRUE(fs::exists(base_ / "outside/secret.txt"));
}

TEST(SimFileSecurity, OwnerInfoAndRecordedAccessLists) {
  testing::SimWorld pc;
  FileSecurity& files = *pc.host().files;
  std::string dir = pc.fsPath("ProgramData/DORV");
  fs::create_directories(dir);
  auto info = files.ownerInfo(dir);
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->exists && info->isDir && info->ownerTrusted && !info->isReparse);
  // A symbolic link plays the part of a junction, and ownerInfo must describe the link and not its
  // target. A missing path is not an error either: it gives an info with exists unset.
  fs::create_symlink(dir, dir + "-junction");
  EXPECT_TRUE(files.ownerInfo(dir + "-junction")->isReparse);
  EXPECT_FALSE(files.ownerInfo(dir + "/missing")->exists);

  ASSERT_FALSE(files.writeWithSddl(dir + "/machine.json", "{}", kPrivateSddl));
  // The access list text is recorded in acl.json under the file's full path. The file's mode
  // follows too, as far as others losing read access.
  EXPECT_EQ(pc.state("acl.json")[dir + "/machine.json"], std::string(kPrivateSddl));
  EXPECT_EQ(fs::status(dir + "/machine.json").permissions() & fs::perms::others_read, fs::perms::none);
}

}  // namespace
}  // namespace dorv::plat
