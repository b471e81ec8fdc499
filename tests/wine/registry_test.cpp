/*
 * Runs the host's registry interface against the live registry. The fixture tests share one
 * per-process key under the current user, deleted before and after each test, so every one of them
 * starts with the key absent. The two plain tests use the local machine hive instead, one to
 * compare the 32-bit and 64-bit views and one to read a value Windows itself keeps. Calls that
 * return an Error convert to true on failure, which is why success is written as ASSERT_FALSE.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include "platform/host.h"

namespace dorv::plat {
namespace {

class WinRegistryTest : public ::testing::Test {
 protected:
  // Clean-up only: a key a test never made is not there to delete.
  void SetUp() override { (void)reg().deleteKey(Hive::CurrentUser, key_); }
  void TearDown() override { (void)reg().deleteKey(Hive::CurrentUser, key_); }
  static Registry& reg() { return *host().registry; }
  const std::string key_ = "Software\\DORV-test-" + std::to_string(::GetCurrentProcessId());
};

TEST_F(WinRegistryTest, ValuesOfEveryTypeReadBackAsWritten) {
  const std::vector<std::pair<std::string, RegValue>> cases = {
      {"sz", RegValue::ofSz("C:\\Program Files\\DORV\\dorv.exe")},
      {"empty sz", RegValue::ofSz("")},
      {"unicode", RegValue::ofSz("Флешка \xE2\x9C\x93")},
      {"multi", RegValue::ofMulti({"USB\\VID_0781&PID_5567", "USB\\Class_08"})},
      {"empty multi", RegValue::ofMulti({})},
      {"dword", RegValue::ofDword(0xFFFFFFFFu)},
      {"binary", RegValue::ofBinary(Bytes{0x00, 0x01, 0xFE, 0xFF})},
  };
  // Everything is written before anything is read, so a value that overwrote another under a
  // different name would show up below.
  for (const auto& [name, value] : cases) ASSERT_FALSE(reg().set(Hive::CurrentUser, key_, name, value)) << name;
  for (const auto& [name, value] : cases) {
    auto got = reg().get(Hive::CurrentUser, key_, name);
    ASSERT_TRUE(got) << name;
    // The outer result says whether the call worked, the inner optional whether the value exists;
    // hence the double dereference below.
    ASSERT_TRUE(got->has_value()) << name;
    EXPECT_EQ(**got, value) << name;
  }
  EXPECT_EQ(*reg().valueCount(Hive::CurrentUser, key_), cases.size());
}

// SetUp has deleted the key, so these lookups miss the key itself and not just a value in it.
TEST_F(WinRegistryTest, MissingKeysAndValuesAreAbsentNotErrors) {
  auto value = reg().get(Hive::CurrentUser, key_, "nothing");
  ASSERT_TRUE(value);
  EXPECT_FALSE(value->has_value());
  EXPECT_FALSE(*reg().keyExists(Hive::CurrentUser, key_));
  EXPECT_TRUE(reg().subkeys(Hive::CurrentUser, key_)->empty());

  // Unlike the lookups, deleting something absent does report an error: 2, ERROR_FILE_NOT_FOUND.
  Error gone = reg().deleteValue(Hive::CurrentUser, key_, "nothing");
  EXPECT_TRUE(gone.isSys(2)) << gone.message();
  EXPECT_TRUE(reg().deleteKey(Hive::CurrentUser, key_).isSys(2));
}

TEST_F(WinRegistryTest, KeysAreCreatedOnceListedAndDeletedWithTheirTree) {
  EXPECT_TRUE(*reg().createKey(Hive::CurrentUser, key_ + "\\Child"));
  EXPECT_FALSE(*reg().createKey(Hive::CurrentUser, key_ + "\\child"));  // names ignore letter case
  // Neither Other nor Deep exists yet, so set has to create the whole path.
  ASSERT_FALSE(reg().set(Hive::CurrentUser, key_ + "\\Other\\Deep", "v", RegValue::ofDword(1)));
  auto names = reg().subkeys(Hive::CurrentUser, key_);
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"Child", "Other"}));

  ASSERT_FALSE(reg().deleteValue(Hive::CurrentUser, key_ + "\\Other\\Deep", "v"));
  // Removing the last value leaves an empty key behind, not a missing one.
  EXPECT_EQ(*reg().valueCount(Hive::CurrentUser, key_ + "\\Other\\Deep"), 0u);
  ASSERT_FALSE(reg().deleteKey(Hive::CurrentUser, key_));
  EXPECT_FALSE(*reg().keyExists(Hive::CurrentUser, key_ + "\\Other"));
}

TEST(WinRegistryView, The32BitViewLivesUnderWow6432Node) {
  Registry& reg = *host().registry;
  const std::string key = "SOFTWARE\\DORV-view-test-" + std::to_string(::GetCurrentProcessId());
  ASSERT_FALSE(reg.set(Hive::LocalMachine, key, "Stamp", RegValue::ofSz("32"), RegView::Reg32));
  // "SOFTWARE\\" is 9 characters, so substr(9) leaves only the "DORV-view-test-" name with its
  // process id.
  auto seen64 = reg.get(Hive::LocalMachine, "SOFTWARE\\WOW6432Node\\" + key.substr(9), "Stamp", RegView::Reg64);
  auto direct64 = reg.keyExists(Hive::LocalMachine, key, RegView::Reg64);
  // Deleted before the assertions, because a failed ASSERT returns at once and there is no fixture
  // to tidy up.
  EXPECT_FALSE(reg.deleteKey(Hive::LocalMachine, key, RegView::Reg32));
  ASSERT_TRUE(seen64);
  ASSERT_TRUE(seen64->has_value());
  EXPECT_EQ((*seen64)->sz, "32");
  EXPECT_FALSE(*direct64);
}

TEST(WinRegistryMachine, MachineGuidIsReadable) {
  auto guid = host().registry->get(Hive::LocalMachine, "SOFTWARE\\Microsoft\\Cryptography", "MachineGuid");
  ASSERT_TRUE(guid);
  ASSERT_TRUE(guid->has_value());
  EXPECT_EQ((*guid)->type, RegValue::Type::Sz);
  // 32 hexadecimal digits and 4 hyphens, without braces.
  EXPECT_EQ((*guid)->sz.size(), 36u);
}

}  // namespace
}  // namespace dorv::plat
