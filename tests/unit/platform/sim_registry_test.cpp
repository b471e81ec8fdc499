/*
 * Checks the simulated registry through the host's Registry interface, with a new world for each
 * test so that no key carries over. Writes and deletions return an Error that is false on success.
 * A read returns a result for the call with an optional value inside, so a missing value is a
 * successful read of nothing. The last two tests edit registry.json directly to provoke failures,
 * which must come back as errors from the same calls.
 */
#include <gtest/gtest.h>

#include "support/sim_world.h"

namespace dorv::plat {
namespace {

TEST(SimRegistry, KeysAndValuesIgnoreLetterCase) {
  testing::SimWorld pc;
  Registry& reg = *pc.host().registry;
  auto guid = reg.get(Hive::LocalMachine, "software\\MICROSOFT\\cryptography", "machineguid");
  ASSERT_TRUE(guid && *guid) << guid.error().message();
  EXPECT_EQ((*guid)->type, RegValue::Type::Sz);
  // A GUID in text form without braces has 32 hex digits and 4 hyphens, so 36 characters.
  EXPECT_EQ((*guid)->sz.size(), 36u);

  ASSERT_FALSE(reg.set(Hive::LocalMachine, "SOFTWARE\\Kestram\\DORV", "Stamp", RegValue::ofSz("a")));
  ASSERT_FALSE(reg.set(Hive::LocalMachine, "software\\kestram\\dorv", "STAMP", RegValue::ofSz("b")));
  // The second write differs only in letter case, so it replaces the first: one value remains, and
  // it reads "b".
  EXPECT_EQ(reg.valueCount(Hive::LocalMachine, "Software\\Kestram\\DORV").valueOr(0), 1u);
  EXPECT_EQ((*reg.get(Hive::LocalMachine, "SOFTWARE\\KESTRAM\\DORV", "stamp"))->sz, "b");
  // The same path in the other hive is separate. The read itself succeeds and the value inside is
  // absent.
  EXPECT_FALSE(*reg.get(Hive::CurrentUser, "SOFTWARE\\Kestram\\DORV", "Stamp"));
}

TEST(SimRegistry, ValueTypesRoundTrip) {
  testing::SimWorld pc;
  Registry& reg = *pc.host().registry;
  for (const RegValue& v : {RegValue::ofSz("text"), RegValue::ofMulti({"usbip2_filter", "x"}), RegValue::ofDword(0x10000),
                            RegValue::ofBinary({0, 1, 0xff})}) {
    // Each round writes to the same name, so a value must also replace an earlier one of a
    // different type. The binary sample holds a zero byte and 0xff, which plain text handling
    // could damage.
    ASSERT_FALSE(reg.set(Hive::LocalMachine, "SYSTEM\\T", "v", v));
    EXPECT_EQ(*reg.get(Hive::LocalMachine, "SYSTEM\\T", "v"), v);
  }
}

TEST(SimRegistry, ThirtyTwoBitViewLivesUnderWow6432Node) {
  testing::SimWorld pc;
  Registry& reg = *pc.host().registry;
  const char* key = "SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
  // The 32-bit view puts WOW6432Node right after SOFTWARE. The value is then found by spelling out
  // that path, or by the plain key in the 32-bit view, but not in the 64-bit view.
  ASSERT_FALSE(reg.set(Hive::LocalMachine, key, "pv", RegValue::ofSz("120.0.2210.91"), RegView::Reg32));
  EXPECT_TRUE(*reg.get(Hive::LocalMachine,
                       "SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}",
                       "pv"));
  EXPECT_FALSE(*reg.get(Hive::LocalMachine, key, "pv", RegView::Reg64));
  EXPECT_TRUE(*reg.get(Hive::LocalMachine, key, "pv", RegView::Reg32));
}

TEST(SimRegistry, KeysSubkeysAndDeletion) {
  testing::SimWorld pc;
  Registry& reg = *pc.host().registry;
  // createKey returns true for a new key and false for one that already exists under any letter
  // case. Parents are created on the way, so Kestram exists afterwards.
  EXPECT_TRUE(*reg.createKey(Hive::CurrentUser, "Software\\Kestram\\DORV"));
  EXPECT_FALSE(*reg.createKey(Hive::CurrentUser, "software\\kestram\\dorv"));
  EXPECT_TRUE(*reg.keyExists(Hive::CurrentUser, "Software\\Kestram"));
  ASSERT_FALSE(reg.set(Hive::CurrentUser, "Software\\Kestram\\Other", "x", RegValue::ofDword(1)));
  auto subs = reg.subkeys(Hive::CurrentUser, "Software\\Kestram");
  ASSERT_TRUE(subs);
  EXPECT_EQ(*subs, (std::vector<std::string>{"DORV", "Other"}));

  Error missing = reg.deleteValue(Hive::CurrentUser, "Software\\Kestram\\DORV", "AutostartInit");
  EXPECT_TRUE(missing.isSys(win::kFileNotFound)) << missing.message();
  // Deletes the key with everything below it: the subkeys DORV and Other still exist at this
  // point. Deleting it again reports that it is not found.
  EXPECT_FALSE(reg.deleteKey(Hive::CurrentUser, "Software\\Kestram"));
  EXPECT_FALSE(*reg.keyExists(Hive::CurrentUser, "Software\\Kestram\\Other"));
  EXPECT_TRUE(reg.deleteKey(Hive::CurrentUser, "Software\\Kestram").isSys(win::kFileNotFound));
}

TEST(SimRegistry, InjectedFailureRefusesWritesBelowTheKey) {
  testing::SimWorld pc;
  // Maps a key, written with its hive, to the error code that writes at deeper keys then return.
  // The refused write must not leave the key behind, and the same path under the current user is
  // unaffected.
  pc.editState("registry.json", [](auto& doc) { doc["fail"] = {{"HKLM\\SOFTWARE\\Kestram", 5}}; });
  Registry& reg = *pc.host().registry;
  Error e = reg.set(Hive::LocalMachine, "SOFTWARE\\Kestram\\DORV", "Stamp", RegValue::ofSz("x"));
  EXPECT_TRUE(isAccessDenied(e)) << e.message();
  EXPECT_FALSE(*reg.keyExists(Hive::LocalMachine, "SOFTWARE\\Kestram\\DORV"));
  EXPECT_FALSE(reg.set(Hive::CurrentUser, "SOFTWARE\\Kestram\\DORV", "Stamp", RegValue::ofSz("x")));
}

TEST(SimRegistry, BrokenStateFileIsAnErrorNotACrash) {
  testing::SimWorld pc;
  // Valid JSON, but an array where the registry expects an object.
  pc.setState("registry.json", nlohmann::json::array({1, 2}));
  auto v = pc.host().registry->get(Hive::LocalMachine, "SOFTWARE", "x");
  EXPECT_FALSE(v.ok());
}

}  // namespace
}  // namespace dorv::plat
