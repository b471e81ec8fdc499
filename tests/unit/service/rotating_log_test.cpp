/*
 * Checks a log file that is renamed aside when the next record would take it past its limit, with
 * a bounded number of renamed files kept. The fixture gives each test an empty folder and a manual
 * clock; most tests write records of one repeated letter, so the letters tell which record ended
 * in which file. Failures that the log survives are looked for on standard error, which
 * CapturedErrors holds while it lives.
 */
#include "app/service/rotating_log.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "base/clock.h"
#include "base/files.h"
#ifndef _WIN32
#include "support/file_size_limit.h"
#endif

namespace dorv::app {
namespace {

namespace fs = std::filesystem;

// Standard error, kept for the test to read.
class CapturedErrors {
 public:
  // rdbuf installs the new buffer and returns the one it replaced. The destructor must put that
  // back before text_ is gone, or std::cerr would write to a dead buffer. text_ is declared before
  // old_ because this initializer already needs it built.
  CapturedErrors() : old_(std::cerr.rdbuf(text_.rdbuf())) {}
  ~CapturedErrors() { std::cerr.rdbuf(old_); }
  std::string text() const { return text_.str(); }
  size_t count(std::string_view what) const {
    std::string all = text();
    size_t n = 0;
    for (size_t at = all.find(what); at != std::string::npos; at = all.find(what, at + 1)) ++n;
    return n;
  }

 private:
  std::ostringstream text_;
  std::streambuf* old_;
};

class RotatingLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("dorv-log-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                       "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // GoogleTest's seed is 0 unless tests are shuffled, so the folder name can repeat between
    // runs; files left by an aborted run would count as rotated ones.
    fs::remove_all(dir);
    fs::create_directories(dir);
    path = (dir / "agent.log").string();
  }
  void TearDown() override { fs::remove_all(dir); }

  std::shared_ptr<RotatingLog> open(RotatingLog::Limits limits) {
    auto log = RotatingLog::open(path, limits);
    EXPECT_TRUE(log) << log.error().message();
    return log ? *log : nullptr;
  }
  // The renamed files, oldest first.
  std::vector<std::string> rotated() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
      std::string name = e.path().filename().string();
      if (name.starts_with("agent.log.")) names.push_back(name);
    }
    // directory_iterator promises no order. Sorting by name is sorting by age while the time
    // suffixes have equal length, 19 digits here.
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string content(const std::string& name) const {
    auto text = readFile((dir / name).string());
    return text ? *text : "<none>";
  }
  void fill(size_t bytes) { std::ofstream(path, std::ios::binary) << std::string(bytes, 'o'); }

  fs::path dir;
  std::string path;
  timing::ScopedManualClock clock;
};

TEST_F(RotatingLogTest, RotatesOnlyWhenARecordWouldPassTheLimit) {
  // A rotation needs a file that is not empty and a sum above 100: 60 + 40 = 100 stays, 60 + 41 =
  // 101 rotates, and 0 + 150 stays with nothing to move aside.
  struct Case {
    const char* name;
    size_t before;  // bytes already in the file
    size_t record;
    bool rotates;
  } cases[] = {
      {"empty file, record over the limit: written whole", 0, 150, false},
      {"exactly at the limit", 60, 40, false},
      {"one byte over", 60, 41, true},
      {"full file, one more byte", 100, 1, true},
      {"a file grown by an earlier run", 99, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    fill(c.before);
    auto log = open({.max = 100, .keep = 4});
    log->write(std::string(c.record, 'n'));
    auto old = rotated();
    if (c.rotates) {
      ASSERT_EQ(old.size(), 1u);
      EXPECT_EQ(content(old[0]), std::string(c.before, 'o'));
      EXPECT_EQ(content("agent.log"), std::string(c.record, 'n'));
      // The suffix is the time in nanoseconds since 1970.
      EXPECT_EQ(old[0].size(), std::string("agent.log.").size() + 19) << old[0];
    } else {
      EXPECT_TRUE(old.empty());
      EXPECT_EQ(content("agent.log"), std::string(c.before, 'o') + std::string(c.record, 'n'));
    }
  }
}

TEST_F(RotatingLogTest, KeepsTheFourNewestRotatedFiles) {
  auto log = open({.max = 10, .keep = 4});
  // Each record fills the limit, so each write after the first finds 10 + 10 > 10 and rotates: a
  // to f are moved aside, g stays in the live file.
  for (char c = 'a'; c <= 'g'; ++c) log->write(std::string(10, c));
  auto old = rotated();
  ASSERT_EQ(old.size(), 4u);
  // Seven records of a whole file each: six rotations, the oldest two deleted.
  EXPECT_EQ(content(old[0]), std::string(10, 'c'));
  EXPECT_EQ(content(old[3]), std::string(10, 'f'));
  EXPECT_EQ(content("agent.log"), std::string(10, 'g'));
}

TEST_F(RotatingLogTest, AFolderThatCannotBeWrittenIsAnErrorAtOpen) {
  auto log = RotatingLog::open((dir / "missing" / "agent.log").string());
  EXPECT_FALSE(log);
}

// Another program reads the log while it passes the limit. On Linux the file is renamed under
// the reader; Windows refuses to rename a file its reader opened without letting others delete
// it: then nothing is lost, the file grows on, the failure is said once and the rotation is
// tried again a minute later.
TEST_F(RotatingLogTest, ALogReadByAnotherProgramRotatesOrGrowsOnLosingNothing) {
  CapturedErrors errors;
  auto log = open({.max = 10, .keep = 4});
  log->write(std::string(10, 'a'));
#ifdef _WIN32
  // Sharing for writing lets the log go on appending; the absent FILE_SHARE_DELETE is what makes
  // the rename fail.
  HANDLE reader = ::CreateFileW(fs::path(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  log->write(std::string(10, 'b'));
  log->write(std::string(10, 'c'));
  EXPECT_TRUE(rotated().empty());
  EXPECT_EQ(content("agent.log"), std::string(10, 'a') + std::string(10, 'b') + std::string(10, 'c'));
  // Both b (10 + 10) and c (20 + 10) pass the limit, but the clock has not moved between them, so
  // one message is expected.
  EXPECT_EQ(errors.count("log: rename"), 1u) << errors.text();
  ::CloseHandle(reader);
  clock->advance(std::chrono::seconds(60));
  log->write(std::string(10, 'd'));
  ASSERT_EQ(rotated().size(), 1u);
  EXPECT_EQ(content(rotated()[0]), std::string(10, 'a') + std::string(10, 'b') + std::string(10, 'c'));
  EXPECT_EQ(content("agent.log"), std::string(10, 'd'));
#else
  std::ifstream reader(path);
  log->write(std::string(10, 'b'));
  std::string seen;
  // The read comes after the rotation on purpose: the open stream must follow the renamed file.
  // With no newline in it, getline stops at the end of the file.
  std::getline(reader, seen);
  EXPECT_EQ(seen, std::string(10, 'a')) << "the reader keeps the file it opened";
  ASSERT_EQ(rotated().size(), 1u);
  EXPECT_EQ(content("agent.log"), std::string(10, 'b'));
  EXPECT_EQ(errors.text(), "");
#endif
}

#ifndef _WIN32
TEST_F(RotatingLogTest, AFullDiskIsSaidOnceAndWritingResumesWhenThereIsRoom) {
  CapturedErrors errors;
  auto log = open({.max = 1 << 20, .keep = 4});
  log->write("first\n");
  {
    testing::FileSizeLimit full(8);
    for (int i = 0; i < 5; ++i) log->write("lost while the disk is full\n");
  }
  EXPECT_EQ(errors.count("log: write"), 1u) << errors.text();
  log->write("second\n");
  // Just the first 6 and the last 7 bytes are compared, so part of a failed record may lie between
  // them.
  EXPECT_EQ(content("agent.log").substr(content("agent.log").size() - 7), "second\n");
  EXPECT_EQ(content("agent.log").substr(0, 6), "first\n");
}
#endif

}  // namespace
}  // namespace dorv::app
