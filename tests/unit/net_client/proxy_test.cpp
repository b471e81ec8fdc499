#include <gtest/gtest.h>

#include "net/proxy.h"

namespace dorv::net {
namespace {

struct ProxyCase {
  const char* target;
  ProxyEnv env;
  const char* want;  // proxy host:port, or "" for a direct connection
};

TEST(ProxyFor, PicksTheSettingBySchemeAndHonoursNoProxy) {
  const ProxyEnv both{"http://plain.proxy:3128", "secure.proxy:8080", ""};
  const ProxyCase cases[] = {
      {"https://api.example.net/x", both, "secure.proxy:8080"},
      {"wss://api.example.net/v1/agent", both, "secure.proxy:8080"},
      {"http://api.example.net/x", both, "plain.proxy:3128"},
      {"ws://api.example.net/x", both, "plain.proxy:3128"},
      {"https://api.example.net/x", {"http://plain.proxy:3128", "", ""}, ""},
      {"http://127.0.0.1:8080/x", both, ""},
      {"http://localhost/x", both, ""},
      {"http://[::1]:80/x", both, ""},
      {"https://api.example.net/x", {"", "p:1", "example.net"}, ""},
      {"https://api.example.net/x", {"", "p:1", ".example.net"}, ""},
      {"https://example.net/x", {"", "p:1", "example.net"}, ""},
      {"https://badexample.net/x", {"", "p:1", "example.net"}, "p:1"},
      {"https://api.example.net/x", {"", "p:1", "other.org, *"}, ""},
      {"https://api.example.net/x", {"", "p:1", "api.example.net:8443"}, "p:1"},
      {"https://api.example.net:8443/x", {"", "p:1", "api.example.net:8443"}, ""},
      {"https://10.1.2.3/x", {"", "p:1", "10.1.2.3"}, ""},
      // Entries that name no host exempt nothing.
      {"https://example.net./x", {"", "p:1", ":443"}, "p:1"},
      {"https://example.net./x", {"", "p:1", "[]:443"}, "p:1"},
      {"https://example.net./x", {"", "p:1", "[]"}, "p:1"},
      {"https://example.net./x", {"", "p:1", "."}, "p:1"},
  };
  for (const auto& c : cases) {
    auto target = parseUrl(c.target);
    ASSERT_TRUE(target) << c.target;
    auto proxy = proxyFor(*target, c.env);
    ASSERT_TRUE(proxy) << c.target << ": " << proxy.error().message();
    std::string got = proxy->has_value() ? (*proxy)->hostPort() : "";
    EXPECT_EQ(got, c.want) << c.target << " no_proxy=" << c.env.noProxy;
  }
}

TEST(ProxyFor, RefusesProxiesItCannotSpeak) {
  auto target = parseUrl("https://api.example.net/");
  ASSERT_TRUE(target);
  // An unusable proxy is an error, not a reason to connect directly.
  EXPECT_FALSE(proxyFor(*target, {"", "socks5://p:1080", ""}));
  EXPECT_FALSE(proxyFor(*target, {"", "http://[::1", ""}));
}

TEST(QueryEncoding, SortsKeysAndEscapes) {
  EXPECT_EQ(encodeQuery({}), "");
  EXPECT_EQ(encodeQuery({{"stream", "s 1"}, {"session", "a&b=c"}, {"token", "x/y"}}),
            "session=a%26b%3Dc&stream=s+1&token=x%2Fy");
}

}  // namespace
}  // namespace dorv::net
