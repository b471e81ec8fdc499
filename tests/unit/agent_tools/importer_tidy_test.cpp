/*
 * Checks which USB root controllers extraUDEs calls surplus when several exist. One is kept,
 * chosen by attached devices first, then by being started, then by the larger number at the end of
 * its id, and the earlier in the list wins a full tie. If two have devices, none is named.
 */
#include "agent/tools/importer_tidy.h"

#include <gtest/gtest.h>

namespace dorv::agent::tools {
namespace {

TEST(ExtraUDEs, KeepsTheBestRootControllerAndNamesTheOthers) {
  struct Case {
    std::string name;
    std::vector<UdeNode> nodes;
    std::vector<std::string> extra;
  };
  // Each node is its id, whether it is started and its number of devices. In the suffix case 0010
  // stays because 10 is above 2 and 1, and the others are named in input order. Nodes outside ROOT
  // are neither kept nor named, even with 3 devices.
  const std::vector<Case> cases = {
      {"one controller", {{"ROOT\\USB\\0000", true, 0}}, {}},
      {"none", {}, {}},
      {"the one with devices stays",
       {{"ROOT\\USB\\0000", true, 0}, {"ROOT\\USB\\0001", true, 2}},
       {"ROOT\\USB\\0000"}},
      {"devices beat started",
       {{"ROOT\\USB\\0003", true, 0}, {"ROOT\\USB\\0001", false, 1}},
       {"ROOT\\USB\\0003"}},
      {"started beats a larger suffix",
       {{"ROOT\\USB\\0000", true, 0}, {"ROOT\\USB\\0009", false, 0}},
       {"ROOT\\USB\\0009"}},
      {"the larger suffix stays",
       {{"ROOT\\USB\\0002", true, 0}, {"ROOT\\USB\\0010", true, 0}, {"ROOT\\USB\\0001", true, 0}},
       {"ROOT\\USB\\0002", "ROOT\\USB\\0001"}},
      {"a suffix that is no number counts as -1",
       {{"ROOT\\USB\\ABC", true, 0}, {"ROOT\\USB\\0000", true, 0}},
       {"ROOT\\USB\\ABC"}},
      {"a tie keeps the earlier one",
       {{"ROOT\\USB\\X", true, 0}, {"ROOT\\USB\\Y", true, 0}},
       {"ROOT\\USB\\Y"}},
      {"two with devices: nothing is removed",
       {{"ROOT\\USB\\0000", true, 1}, {"ROOT\\USB\\0001", true, 1}, {"ROOT\\USB\\0002", true, 0}},
       {}},
      {"only root-enumerated ones count",
       {{"SWD\\USB\\0005", true, 0}, {"root\\usb\\0001", true, 0}},
       {}},
      {"the id's letter case does not matter",
       {{"root\\usb\\0001", true, 0}, {"Root\\USB\\0002", true, 0}, {"SWD\\X\\9", true, 3}},
       {"root\\usb\\0001"}},
  };
  for (const auto& c : cases) EXPECT_EQ(extraUDEs(c.nodes), c.extra) << c.name;
}

}  // namespace
}  // namespace dorv::agent::tools
