/*
 * Checks how a Windows command line is split into words, how words are quoted so that they survive
 * the split, and how paths are joined and taken apart. The table pins the splitter to literal
 * results. The quoting test then uses that splitter to read back what joinCommandLine wrote, so it
 * depends on the table cases holding.
 */
#include <gtest/gtest.h>

#include "platform/command_line.h"
#include "platform/path.h"

namespace dorv::plat {
namespace {

struct SplitCase {
  const char* line;
  std::vector<std::string> words;
};

class SplitCommandLine : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitCommandLine, FollowsTheWindowsRules) { EXPECT_EQ(splitCommandLine(GetParam().line), GetParam().words); }

// Backslashes before a quote are halved. In a\\\"b the three give one backslash and a literal
// quote, so the word is a\"b. In a\\"b c" the two give one backslash, and the quote then opens a
// quoted part that keeps the space.
INSTANTIATE_TEST_SUITE_P(
    Cases, SplitCommandLine,
    ::testing::Values(
        SplitCase{"", {}},
        SplitCase{"a.exe", {"a.exe"}},
        // A quoted program keeps its spaces and its backslashes as they are.
        SplitCase{R"("C:\x y\a.exe" arg)", {R"(C:\x y\a.exe)", "arg"}},
        SplitCase{R"(C:\dir\a.exe  b   c)", {R"(C:\dir\a.exe)", "b", "c"}},
        SplitCase{R"(p "a b" c)", {"p", "a b", "c"}},
        // Backslashes are literal unless they precede a quote.
        SplitCase{R"(p a\\b c\d)", {"p", R"(a\\b)", R"(c\d)"}},
        SplitCase{R"(p a\"b)", {"p", R"(a"b)"}},
        SplitCase{R"(p a\\"b c")", {"p", R"(a\b c)"}},
        SplitCase{R"(p a\\\"b)", {"p", R"(a\"b)"}},
        SplitCase{R"(p "")", {"p", ""}},
        SplitCase{R"(p "a""b")", {"p", R"(a"b)"}},
        SplitCase{"p\ta\t\tb", {"p", "a", "b"}},
        // netsh rule texts carry their own quotes around a program path.
        SplitCase{R"("C:\W\netsh.exe" advfirewall firewall add rule name=DORV-LAN program="C:\Program Files\DORV\dorv-agent.exe" enable=yes)",
                  {R"(C:\W\netsh.exe)", "advfirewall", "firewall", "add", "rule", "name=DORV-LAN",
                   R"(program=C:\Program Files\DORV\dorv-agent.exe)", "enable=yes"}}));

TEST(QuoteArg, SplitGivesEveryWordBack) {
  // The empty word has to come back as a word of its own, and the trailing backslash must not
  // swallow a closing quote or the space after it.
  const std::vector<std::string> words = {"plain", "two words", "", R"(tail\)", R"(tail\\ x)", R"(q"uote)",
                                          R"(\"mixed\\")", "tab\there"};
  std::string line = joinCommandLine("C:\\Program Files\\t.exe", words);
  std::vector<std::string> expected = {"C:\\Program Files\\t.exe"};
  expected.insert(expected.end(), words.begin(), words.end());
  EXPECT_EQ(splitCommandLine(line), expected);
}

TEST(Path, JoinUsesOneSeparator) {
  // Expected values are built from path::sep, so the join checks hold whichever separator the
  // platform uses. Empty parts are skipped and a separator already present is not doubled.
  std::string s(1, path::sep);
  EXPECT_EQ(path::join({"a", "b"}), "a" + s + "b");
  EXPECT_EQ(path::join({"a" + s, "b"}), "a" + s + "b");
  EXPECT_EQ(path::join({"a", "", "b.exe"}), "a" + s + "b.exe");
  // base accepts backslash and slash paths alike, whatever path::sep is.
  EXPECT_EQ(path::base(R"(C:\x\usbipd.exe)"), "usbipd.exe");
  EXPECT_EQ(path::base("/r/fs/netsh.exe"), "netsh.exe");
  EXPECT_EQ(path::dir("/r/fs/netsh.exe"), "/r/fs");
}

}  // namespace
}  // namespace dorv::plat
