/*
 * Checks which servers a client tries, and in what order, for the address it was configured with,
 * and which host names count as the system's own.
 */
#include "proto/servers.h"

#include <gtest/gtest.h>

#include "proto/build_settings.h"

namespace dorv::proto {
namespace {

using List = std::vector<std::string>;

TEST(Servers, Candidates) {
  const std::string def(kDefaultServer), fail(kFailoverServer), third(kThirdServer);
  // The configured address comes first, without trailing slashes. A foreign server stays alone;
  // one of the system's own is followed by the others, none listed twice.
  const std::pair<std::string, List> cases[] = {
      {"https://usb.example.org/", {"https://usb.example.org"}},
      {"https://usb.example.org//", {"https://usb.example.org"}},
      {"not a url/", {"not a url"}},
      {"", {""}},
      {def, {def, fail, third}},
      {def + "/", {def, fail, third}},
      {fail, {fail, def, third}},
      {third + "/", {third, def, fail}},
      {"https://dorv.kestram.com", {"https://dorv.kestram.com", fail, def, third}},
      {"https://USB.linkvane.com/", {"https://USB.linkvane.com", fail, def, third}},
      // Same host on another port or path is still the maker's server.
      {def + ":8443/base", {def + ":8443/base", def, fail, third}},
  };
  for (const auto& [server, want] : cases) EXPECT_EQ(Candidates(server), want) << server;
}

TEST(Servers, SystemHosts) {
  // The whole host name must match, ignoring case, so neither a parent domain nor a name with
  // something put in front counts.
  const std::pair<const char*, bool> cases[] = {
      {"link.linkvane.com", true}, {"link2.linkvane.com", true}, {"usb.kestram.com", true},
      {"dorv.kestram.net", true},  {"Dorv.Kestram.Com", true},   {"linkvane.com", false},
      {"evil.link.linkvane.com", false}, {"", false},
  };
  for (const auto& [host, want] : cases) EXPECT_EQ(IsSystemHost(host), want) << host;
  EXPECT_EQ(LegacyReplacement("usb.linkvane.com"), std::string(kFailoverServer));
  EXPECT_FALSE(LegacyReplacement("link.linkvane.com").has_value());
}

}  // namespace
}  // namespace dorv::proto
