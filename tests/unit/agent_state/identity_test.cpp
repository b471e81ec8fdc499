/*
 * Checks the identifiers of this machine and this process, and the text taken from the system.
 * Tests that need platform facilities install a plat::Host with a fake registry or fake system
 * info, then change the fake between calls and expect the next call to see it. So rawMachineID,
 * HardwareID and osVersion may not keep an earlier answer, while neighbourID has to stay the same
 * for the life of the process.
 */
#include "agent/state/identity.h"

#include <gtest/gtest.h>

#include "agent/state/system_text.h"
#include "fixture.h"

namespace dorv::agent {
namespace {

// Answers only MachineGuid under the 64-bit view, as Windows does for a 32-bit reader's view.
struct GuidRegistry : plat::Registry {
  std::optional<plat::RegValue> guid;
  Result<std::optional<plat::RegValue>> get(plat::Hive hive, std::string_view key, std::string_view value,
                                            plat::RegView view) override {
    if (hive == plat::Hive::LocalMachine && key == R"(SOFTWARE\Microsoft\Cryptography)" &&
        value == "MachineGuid" && view == plat::RegView::Reg64) {
      return guid;
    }
    // A value that is not there is a success holding nullopt, not an error.
    return std::optional<plat::RegValue>();
  }
  Result<bool> keyExists(plat::Hive, std::string_view, plat::RegView) override { return false; }
  Result<bool> createKey(plat::Hive, std::string_view, plat::RegView) override { return false; }
  Error set(plat::Hive, std::string_view, std::string_view, const plat::RegValue&, plat::RegView) override {
    return Error::make("read-only");
  }
  Error deleteValue(plat::Hive, std::string_view, std::string_view, plat::RegView) override {
    return Error::make("read-only");
  }
  Error deleteKey(plat::Hive, std::string_view, plat::RegView) override { return Error::make("read-only"); }
  Result<std::vector<std::string>> subkeys(plat::Hive, std::string_view, plat::RegView) override {
    return std::vector<std::string>{};
  }
  Result<size_t> valueCount(plat::Hive, std::string_view, plat::RegView) override { return size_t{0}; }
};

// The expected hash of the GUID once white space and letter case are evened out; both spellings
// below must reach it.
const char* kGuidHash = "8b1a87c4eaf55ee7d107d476b133125cdefe4a1d202b44c408f7a5e16cf4a173";

TEST(Identity, HardwareIDHashesTheNormalisedGuid) {
  const std::pair<const char*, const char*> cases[] = {
      {"4c4c4544-0042-3510-8052-b4c04f4e4e32", kGuidHash},
      {" 4C4C4544-0042-3510-8052-B4C04F4E4E32\r\n", kGuidHash},
      {"", ""},
      {" \t", ""},
  };
  for (const auto& [guid, want] : cases) EXPECT_EQ(hardwareIDOf(guid), want) << guid;
}

TEST(Identity, MachineGuidFromTheRegistry) {
  auto registry = std::make_shared<GuidRegistry>();
  auto h = std::make_shared<plat::Host>();
  h->registry = registry;
  plat::ScopedHost scoped(h);

  // An empty id gives an empty hash, so machines without a GUID do not end up sharing one id.
  EXPECT_EQ(rawMachineID(), "");
  EXPECT_EQ(HardwareID(), "");
  registry->guid = plat::RegValue::ofSz("4C4C4544-0042-3510-8052-B4C04F4E4E32");
  EXPECT_EQ(rawMachineID(), "4C4C4544-0042-3510-8052-B4C04F4E4E32");
  EXPECT_EQ(HardwareID(), kGuidHash);
  // A value of the wrong registry type counts as none.
  registry->guid = plat::RegValue::ofDword(7);
  EXPECT_EQ(rawMachineID(), "");
}

TEST(Identity, NeighbourIDIsFixedForTheProcess) {
  const std::string& id = neighbourID();
  EXPECT_EQ(id.size(), 16u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(neighbourID(), id);
  EXPECT_LE(processStartTime(), std::chrono::system_clock::now());
}

TEST(SystemText, OsVersionAndConsoleOutput) {
  auto sys = std::make_shared<testing::FakeSysInfo>();
  auto h = std::make_shared<plat::Host>();
  h->sysInfo = sys;
  plat::ScopedHost scoped(h);

  EXPECT_EQ(osVersion(), "10.0.19045");
  sys->version = Error::make("no version");
  EXPECT_EQ(osVersion(), "");

  // The fake gives this word for whatever bytes it gets, so the ASCII and UTF-8 cases pass only if
  // decodeOutput leaves them alone and does not use its answer.
  sys->oemText = "Готово";
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"plain ascii\r\n", "plain ascii\r\n"},
      {"уже UTF-8", "уже UTF-8"},
      {"\x83\xAE\xE2\xAE\xA2\xAE", "Готово"},  // code page 866 bytes
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(decodeOutput(in), want) << in;
  sys->oemText = "";  // the conversion failed
  // The raw bytes are kept when decodeOem gives nothing, so the output is not lost.
  EXPECT_EQ(decodeOutput("\x83\xAE"), "\x83\xAE");
}

}  // namespace
}  // namespace dorv::agent
