#include "agent/components/unzip.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "base/crypto.h"
#include "base/files.h"
#include "support/zip_builder.h"

namespace dorv::agent {
namespace {

namespace fs = std::filesystem;
using testing::ZipEntry;

class Unzip : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("dorv-unzip-" + randomHex(4));
    fs::create_directories(root_ / "work");
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string archive(const std::vector<ZipEntry>& entries) {
    std::string path = (root_ / "package.zip").string();
    EXPECT_TRUE(testing::writeZip(path, entries));
    return path;
  }
  std::string dest() const { return (root_ / "work" / "usbip-1809").string(); }
  // Every file under the test's folder but the archive and the unpack folder.
  std::vector<std::string> outside() const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root_)) {
      auto rel = fs::relative(e.path(), root_).generic_string();
      if (rel != "package.zip" && rel != "work" && rel.rfind("work/usbip-1809", 0) != 0) out.push_back(rel);
    }
    return out;
  }

  fs::path root_;
};

TEST_F(Unzip, UnpacksFilesAndFolders) {
  std::string zip = archive({{"bin/", ""}, {"bin/usbip.exe", "tool"}, {"drv\\usbip2_filter.sys", "driver"},
                             {"README", std::string(100000, 'x')}});
  ASSERT_FALSE(unzip(zip, dest()));
  EXPECT_EQ(*readFile(dest() + "/bin/usbip.exe"), "tool");
  EXPECT_EQ(*readFile(dest() + "/drv/usbip2_filter.sys"), "driver");
  EXPECT_EQ(readFile(dest() + "/README")->size(), 100000u);
}

TEST_F(Unzip, RefusesEntriesThatLeaveTheFolder) {
  struct Case {
    std::string label;
    ZipEntry bad;
  };
  for (const Case& tc : std::vector<Case>{
           {"parent", {"../escaped", "x"}},
           {"parent, backslashes", {"bin\\..\\..\\escaped", "x"}},
           {"absolute", {"/tmp/escaped", "x"}},
           {"absolute, backslash", {"\\escaped", "x"}},
           {"drive letter", {"C:escaped", "x"}},
           {"device name", {"bin/NUL.txt", "x"}},
           {"link", {"bin/link", "../../escaped", true}},
       }) {
    fs::remove_all(root_ / "work");
    std::string zip = archive({{"bin/ok.txt", "fine"}, tc.bad});
    Error err = unzip(zip, dest());
    EXPECT_EQ(err.message(), "bad path " + tc.bad.name) << tc.label;
    EXPECT_EQ(outside(), std::vector<std::string>()) << tc.label;
  }
}

TEST_F(Unzip, FailsOnABrokenArchive) {
  std::string zip = archive({{"bin/usbip.exe", std::string(5000, 'a')}, {"bin/devnode.exe", "node"}});
  auto bytes = *readFile(zip);
  struct Case {
    std::string label, bytes;
  };
  std::string flipped = bytes;
  flipped[48] ^= 0x55;  // inside the first entry's compressed data
  for (const Case& tc : std::vector<Case>{{"truncated", bytes.substr(0, bytes.size() / 2)},
                                          {"no central directory", bytes.substr(0, bytes.size() - 10)},
                                          {"damaged data", flipped},
                                          {"not a zip", "MZ this is an exe"}}) {
    fs::remove_all(root_ / "work");
    ASSERT_FALSE(writeAtomic(zip, tc.bytes));
    EXPECT_TRUE(unzip(zip, dest())) << tc.label;
    EXPECT_EQ(outside(), std::vector<std::string>()) << tc.label;
  }
}

// The archive with the uncompressed size its only entry declares, in both of its headers,
// changed to `size`.
std::string declaring(std::string zip, uint32_t size) {
  auto put = [&](size_t at) {
    for (int i = 0; i < 4; ++i) zip[at + i] = static_cast<char>(size >> (8 * i));
  };
  put(22);                                             // local file header
  put(zip.find(std::string("PK\x01\x02", 4)) + 24);  // central directory
  return zip;
}

TEST_F(Unzip, RefusesAnArchiveOverItsLimitsBeforeWritingAnything) {
  struct Case {
    std::string label;
    std::vector<ZipEntry> entries;
    UnzipLimits limits;
    std::optional<uint32_t> declared;  // of the only entry, in place of its own size
    std::string error;
  };
  const std::string x600(600, 'x');
  for (const Case& tc : std::vector<Case>{
           {"too many entries", {{"a", "1"}, {"b/", ""}, {"b/c", "2"}, {"d", "3"}}, {.entries = 3}, {},
            "more than 3 entries"},
           {"too many bytes", {{"a", x600}, {"b", x600}}, {.totalBytes = 1000}, {}, "unpacks to more than 1000 bytes"},
           {"declares gigabytes", {{"bin/usbip.exe", "tool"}}, {}, 0xFFFFFFF0u, "unpacks to more than 268435456 bytes"},
       }) {
    fs::remove_all(root_ / "work");
    std::string zip = archive(tc.entries);
    if (tc.declared) {
      ASSERT_FALSE(writeAtomic(zip, declaring(*readFile(zip), *tc.declared)));
    }
    Error err = unzip(zip, dest(), tc.limits);
    EXPECT_EQ(err.message(), zip + ": " + tc.error) << tc.label;
    EXPECT_FALSE(fs::exists(dest())) << tc.label;
    EXPECT_EQ(outside(), std::vector<std::string>()) << tc.label;
  }
}

TEST_F(Unzip, AnEntryMustInflateToTheSizeItDeclares) {
  const std::string zip = archive({{"bin/usbip.exe", std::string(5000, 'a')}});
  const std::string bytes = *readFile(zip);
  // Short of its declared size the reader skips the CRC check, so only the count tells.
  ASSERT_FALSE(writeAtomic(zip, declaring(bytes, 6000)));
  EXPECT_EQ(unzip(zip, dest()).message(), "bin/usbip.exe: inflates to 5000 bytes, not the 6000 it declares");
  // Beyond it the reader stops at the declared size, and the CRC no longer matches.
  ASSERT_FALSE(writeAtomic(zip, declaring(bytes, 4000)));
  EXPECT_TRUE(unzip(zip, dest()));
}

TEST(UnsafeEntryName, AllowsPlainRelativeNamesOnly) {
  for (std::string_view fine : {"bin/usbip.exe", "drv\\usbip2_ude.inf", "bin/", "a.b/c", "console.txt", "COM10",
                                "nul_not", "..a"}) {
    EXPECT_EQ(unsafeEntryName(fine), "") << fine;
  }
  for (std::string_view bad : {"", "/abs", "\\abs", "C:\\x", "c:x", "a/../b", "..", "./a", "a//b", "CON",
                               "bin/aux.dll", "LPT1", "com3.txt", "a/b.", "a/b ", "x:stream", "a<b", "a?b"}) {
    EXPECT_NE(unsafeEntryName(bad), "") << bad;
  }
}

}  // namespace
}  // namespace dorv::agent
