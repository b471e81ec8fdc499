/*
 * Checks integrity on a real temporary folder: it compares files with pinned SHA-256 digests and
 * answers with the names of those that differ.
 */
#include "agent/components/integrity.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/crypto.h"
#include "base/files.h"

namespace dorv::agent {
namespace {

std::string digestOf(std::string_view bytes) { return sha256Hex(asBytes(bytes)); }

TEST(Integrity, NamesTheChangedPinnedFilesAndSkipsMissingOnes) {
  const auto dir = std::filesystem::temp_directory_path() / ("dorv-integrity-" + randomHex(4));
  std::filesystem::create_directories(dir);
  const std::string folder = dir.string();
  ASSERT_FALSE(writeAtomic((dir / "usbip.exe").string(), "tool"));
  ASSERT_FALSE(writeAtomic((dir / "libusbip.dll").string(), "changed library"));
  ASSERT_FALSE(writeAtomic((dir / "devnode.exe").string(), "changed devnode"));
  // The pins hold digests of the expected contents, so only usbip.exe matches at first. No
  // resources.dll was written, and its pin must not be reported.
  const std::map<std::string, std::string> pins{{"usbip.exe", digestOf("tool")},
                                                {"libusbip.dll", digestOf("library")},
                                                {"devnode.exe", digestOf("devnode")},
                                                {"resources.dll", digestOf("resources")}};
  // The names come back in one text, sorted and joined with a comma.
  EXPECT_EQ(integrity(folder, pins), "devnode.exe, libusbip.dll");

  // A file put back with other contents is hashed again, not taken from the cache.
  std::filesystem::remove(dir / "usbip.exe");
  // All three files change sides: the good one turns bad and the two bad ones turn good, so any
  // remembered result would show up.
  ASSERT_FALSE(writeAtomic((dir / "usbip.exe").string(), "another tool!"));
  ASSERT_FALSE(writeAtomic((dir / "libusbip.dll").string(), "library"));
  ASSERT_FALSE(writeAtomic((dir / "devnode.exe").string(), "devnode"));
  EXPECT_EQ(integrity(folder, pins), "usbip.exe");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace dorv::agent
