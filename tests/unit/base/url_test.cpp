/*
 * Checks that a URL is split into its parts, written back unchanged, and refused with a reason
 * when malformed. Each test is a table run through parseUrl. The first also covers the two derived
 * forms, hostPort and target, which fill in what the text leaves out.
 */
#include "base/url.h"

#include <gtest/gtest.h>

namespace dorv {
namespace {

// One input and what it must yield. An empty port, path or query means the text had none, while
// hostPort and target still hold usable values.
struct Parsed {
  const char* text;
  const char* scheme;
  const char* host;
  const char* port;
  const char* path;
  const char* query;
  const char* hostPort;
  const char* target;
};

TEST(Url, SplitsParts) {
  const Parsed cases[] = {
      {"https://link.linkvane.com", "https", "link.linkvane.com", "", "", "", "link.linkvane.com:443", "/"},
      {"HTTP://Example.org:8080/a/b?x=1&y=2#frag", "http", "Example.org", "8080", "/a/b", "x=1&y=2",
       "Example.org:8080", "/a/b?x=1&y=2"},
      {"wss://[::1]:3242/v1/stream?ticket=t", "wss", "::1", "3242", "/v1/stream", "ticket=t", "[::1]:3242",
       "/v1/stream?ticket=t"},
      {"ws://user:pw@127.0.0.1/", "ws", "127.0.0.1", "", "/", "", "127.0.0.1:80", "/"},
      {"https://h?q=/not/a/path", "https", "h", "", "", "q=/not/a/path", "h:443", "/?q=/not/a/path"},
      {"http://h:/x", "http", "h", "", "/x", "", "h:80", "/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = parseUrl(c.text);
    ASSERT_TRUE(u.ok()) << u.error().message();
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->query, c.query);
    EXPECT_EQ(u->hostPort(), c.hostPort);
    EXPECT_EQ(u->target(), c.target);
  }
}

TEST(Url, WritesBackWhatItRead) {
  // User name, fragment, brackets and the escaped %25 must all survive, so str() may neither
  // decode nor normalize them.
  for (const char* text : {"https://a.b:1/p?q#f", "ws://u@[fe80::1%25eth0]:9/", "http://h"}) {
    auto u = parseUrl(text);
    ASSERT_TRUE(u.ok()) << text;
    EXPECT_EQ(u->str(), text);
  }
}

TEST(Url, RejectsBadInputWithReason) {
  const std::pair<const char*, const char*> cases[] = {
      {"link.linkvane.com", "missing protocol scheme"},
      {"://h", "missing protocol scheme"},
      {"1http://h", "invalid protocol scheme"},
      {"http://h:99999", "invalid port \"99999\""},
      {"http://h:8o", "invalid port \"8o\""},
      {"http://[::1", "missing ']' in host"},
      {"http://[::1]x", "invalid character after host"},
      {"http://a b", "invalid character in URL"},
      {"http://h\n", "invalid character in URL"},
      {"http://a^b/", "invalid character \"^\" in host name"},
  };
  for (const auto& [text, reason] : cases) {
    auto u = parseUrl(text);
    ASSERT_FALSE(u.ok()) << text;
    EXPECT_NE(u.error().message().find(reason), std::string::npos) << u.error().message();
    // A search from position 0 can match only at the start, so this checks the prefix of the
    // message.
    EXPECT_EQ(u.error().message().rfind("parse \"", 0), 0u) << u.error().message();
  }
}

}  // namespace
}  // namespace dorv
