/*
 * Feeds sample console output to three parsers: the port of a new attachment, the check for an
 * import in a port listing, and the version number. They look for known patterns amid other text
 * and give nullopt, false or an empty string when none is found.
 */
#include "agent/tools/tool_output.h"

#include <gtest/gtest.h>

namespace dorv::agent::tools {
namespace {

TEST(AttachOutput, TheVirtualPortIsTheBareNumberOrTheOneAfterThePhrase) {
  struct Case {
    std::string output;
    std::optional<int> port;
  };
  // A bare number counts only when it has a line to itself, so "3 devices" and "1-3" give nothing,
  // and neither does "port 3" without "attached to".
  const std::vector<Case> cases = {
      {"3\n", 3},
      {"  12  \r\n", 12},
      {"usbip: info: device succesfully attached to port 4\n", 4},
      {"attached to port 7", 7},
      {"usbip: warning: slow\n5\n", 5},
      // The first match in the text wins.
      {"device attached to port 2\n9\n", 2},
      {"9\nattached to port 2\n", 9},
      {"", std::nullopt},
      {"usbip: error: device busy\n", std::nullopt},
      {"port 3\n", std::nullopt},
      {"attached to port x\n", std::nullopt},
      {"1-3\n", std::nullopt},
      {"3 devices\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(attachedPort(c.output), c.port) << c.output;
}

TEST(PortOutput, TheImportNeedsItsPortAndItsListenerAndBusId) {
  const std::string listing =
      "Imported USB devices\n====================\n"
      "Port 03: <Port in Use> at High Speed(480Mbps)\n"
      "       SanDisk : Cruzer Blade (0781:5567)\n"
      "       1-1 -> usbip://127.0.0.1:50123/1-3\n";
  struct Case {
    int port, tcp;
    std::string busid;
    bool listed;
  };
  // Port, TCP port and bus id must all match. Port 3 matches "03" in the listing, but 30 does not.
  const std::vector<Case> cases = {
      {3, 50123, "1-3", true},  {4, 50123, "1-3", false},  {3, 50124, "1-3", false},
      {3, 50123, "1-4", false}, {30, 50123, "1-3", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(portListed(listing, c.port, c.tcp, c.busid), c.listed)
        << c.port << " " << c.tcp << " " << c.busid;
  }
  // A listing needs neither the header nor the arrow, and a bus id may contain a dot.
  EXPECT_TRUE(portListed("Port 123: x\n127.0.0.1:1/2-1.4\n", 123, 1, "2-1.4"));
}

TEST(VersionOutput, TheBareVersionComesOutOfEitherForm) {
  struct Case {
    std::string output;
    bool fromVersionCommand;
    std::string version;
  };
  const std::vector<Case> cases = {
      {"5.3.0+42.Branch.master.Sha.0a1b2c3\n", false, "5.3.0"},
      {"4.4.0\r\n", false, "4.4.0"},
      {"usbip (0.9.8.1)\n", true, "0.9.8.1"},
      {"  usbip (0.9.7.6+dirty)  \n", true, "0.9.7.6"},
      {"0.9.8.1\n", true, "0.9.8.1"},
      {"", false, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(versionText(c.output, c.fromVersionCommand), c.version) << c.output;
}

}  // namespace
}  // namespace dorv::agent::tools
