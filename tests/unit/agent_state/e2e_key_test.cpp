/*
 * Checks how the E2E key pair is loaded from its file or made anew, and which failures leave the
 * caller without one. loadOrMakeE2EKey treats a missing file as a first start, replaces a file of
 * the wrong length, and gives no key when the file cannot be read or a new key cannot be saved.
 * e2ePub gives one public key for the whole process.
 */
#include "agent/state/e2e_key.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "fixture.h"

namespace dorv::agent {
namespace {

namespace fs = std::filesystem;
using E2EKey = testing::DataFolder;

std::string rawPrivate(const e2e::KeyPair& k) { return std::string(k.priv.begin(), k.priv.end()); }

TEST_F(E2EKey, MadeOnceThenLoaded) {
  auto made = loadOrMakeE2EKey(file("e2e.key"));
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(readFile(file("e2e.key")).valueOr(""), rawPrivate(*made));

  auto loaded = loadOrMakeE2EKey(file("e2e.key"));
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->pub, made->pub);
  EXPECT_TRUE(logs->lines().empty());
}

TEST_F(E2EKey, DamagedFileIsReplaced) {
  // Lengths just below and just above 32 bytes, then an empty file: each counts as damaged, not as
  // missing.
  for (std::string damaged : {std::string(31, 'x'), std::string(33, 'x'), std::string()}) {
    ASSERT_FALSE(writeAtomic(file("e2e.key"), damaged));
    auto key = loadOrMakeE2EKey(file("e2e.key"));
    ASSERT_TRUE(key.has_value()) << damaged.size();
    EXPECT_EQ(readFile(file("e2e.key")).valueOr(""), rawPrivate(*key));
  }
  EXPECT_TRUE(logs->has("WARN E2E key damaged, making a new one"));
}

TEST_F(E2EKey, UnreadableOrUnsavedKeyIsNeverUsed) {
  fs::create_directory(file("e2e.key"));  // exists, but reading it fails
  EXPECT_FALSE(loadOrMakeE2EKey(file("e2e.key")).has_value());
  EXPECT_TRUE(logs->has("ERROR E2E key unreadable: no E2E until the service restarts"));

  EXPECT_FALSE(loadOrMakeE2EKey((dir / "gone" / "e2e.key").string()).has_value());
  EXPECT_TRUE(logs->has("ERROR E2E key not saved: no E2E until the service restarts"));
}

TEST_F(E2EKey, WithoutAPathTheKeyIsMadeButNotSaved) {
  EXPECT_TRUE(loadOrMakeE2EKey("").has_value());
  EXPECT_TRUE(fs::is_empty(dir));
}

TEST_F(E2EKey, ProcessKeyStaysWhenTheFileIsDeleted) {
  std::string pub = e2ePub();
  ASSERT_EQ(pub.size(), 64u);
  EXPECT_EQ(pub.find_first_not_of("0123456789abcdef"), std::string::npos);
  // fs::remove returns false for a missing path without throwing, so this also works when an
  // earlier test in the process had the key made in another folder.
  fs::remove(file("e2e.key"));
  EXPECT_EQ(e2ePub(), pub);
}

}  // namespace
}  // namespace dorv::agent
