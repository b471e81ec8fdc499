// The command line before any request: options, argument counts and the exit codes they give.

#include <gtest/gtest.h>

#include <sstream>

#include "app/agent/language.h"
#include "app/tenvo/options.h"
#include "app/tenvo/tenvo_main.h"
#include "support/env_var.h"

namespace dorv::app {
namespace {

// One command line and what parsing must give. For a refused line the positional words are not
// compared, so those cases leave them empty.
struct ParseCase {
  std::vector<std::string> words;
  int code;                  // 0: parsed
  std::string message;       // the error, when code is 2
  std::vector<std::string> positional;
};

// Pins how words are sorted out: one dash works like two for a long option, a lone "-" is an
// ordinary word, and after "--" nothing is an option. --version and -h turn into a command put in
// front of the other words. The value of --to is taken out of the words even after the command.
TEST(TenvoOptions, ParsesOrRefusesEachWordLine) {
  // The language is state shared by the whole process, so a test that compares texts sets it
  // first.
  setRussian(false);
  const std::vector<ParseCase> cases = {
      {{"machines", "--json"}, 0, "", {"machines"}},
      {{"-json", "devices", "pc"}, 0, "", {"devices", "pc"}},
      {{"machines", "--version"}, 0, "", {"version", "machines"}},
      {{"sessions", "-h"}, 0, "", {"help", "sessions"}},
      {{"--", "--json"}, 0, "", {"--json"}},
      {{"-"}, 0, "", {"-"}},
      {{"--timeout=600", "machines"}, 0, "", {"machines"}},
      {{"--timeout", "0"}, 2, "--timeout: seconds, 1 to 600", {}},
      {{"--timeout=601"}, 2, "--timeout: seconds, 1 to 600", {}},
      {{"--timeout=1.5"}, 2, "--timeout: seconds, 1 to 600", {}},
      {{"--timeout"}, 2, "option --timeout needs a value", {}},
      {{"--server"}, 2, "option --server needs a value", {}},
      {{"--lang", "de"}, 2, "--lang: ru or en", {}},
      {{"--token=abc"}, 2,
       "a token is not passed as an argument (it would stay in the shell history): TENVO_TOKEN or tenvo login "
       "--token-stdin",
       {}},
      {{"-t", "abc"}, 2,
       "a token is not passed as an argument (it would stay in the shell history): TENVO_TOKEN or tenvo login "
       "--token-stdin",
       {}},
      {{"--frobnicate"}, 2, "unknown option \"--frobnicate\" (tenvo help)", {}},
      {{"files", "copy", "pc", "1-3", "E/a", "--to", "b", "--wait"}, 0, "", {"files", "copy", "pc", "1-3", "E/a"}},
      {{"files", "copy", "--to"}, 2, "option --to needs a value", {}},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    ParsedTenvo parsed = parseTenvo(c.words);
    // A line that parses must leave code 0 and an empty message, so both are compared in every
    // case.
    EXPECT_EQ(parsed.error.code, c.code);
    EXPECT_EQ(parsed.error.message, c.message);
    if (c.code == 0) {
      EXPECT_EQ(parsed.options.words, c.positional);
    }
  }
}

TEST(TenvoOptions, ValuesAfterEqualsOrAsTheNextWord) {
  // --server takes its value from the next word and --timeout from after the equals sign; neither
  // value may be left among the words.
  ParsedTenvo a = parseTenvo({"--server", "http://127.0.0.1:1", "--timeout=7", "machines"});
  ASSERT_FALSE(a.error);
  EXPECT_EQ(a.options.server, "http://127.0.0.1:1");
  EXPECT_EQ(a.options.timeout, std::chrono::seconds(7));
  EXPECT_EQ(a.options.words, std::vector<std::string>{"machines"});
  ParsedTenvo files = parseTenvo({"files", "--to=other", "--wait"});
  EXPECT_EQ(files.options.to, "other");
  EXPECT_TRUE(files.options.wait);
  ParsedTenvo b = parseTenvo({"logout", "--token-only", "--json"});
  EXPECT_TRUE(b.options.tokenOnly);
  EXPECT_TRUE(b.options.json);
}

// The language must already be switched when the later --timeout=0 is refused, as its error is
// expected in Russian.
TEST(TenvoOptions, LangOptionSwitchesTheTexts) {
  setRussian(false);
  ParsedTenvo parsed = parseTenvo({"--lang=ru", "--timeout=0"});
  EXPECT_EQ(parsed.error.message, "--timeout: число секунд от 1 до 600");
  // Parsing changed the shared language; put back so that later tests get English.
  setRussian(false);
}

struct Outcome {
  int code;
  std::string out, err;
};

// Runs the whole command in this process with empty input and collects both streams, so no program
// is started and the exit code is simply the return value.
Outcome tenvo(const std::vector<std::string>& words) {
  std::istringstream in;
  std::ostringstream out, err;
  int code = tenvoMain(words, in, out, err);
  return {code, out.str(), err.str()};
}

// No token is set up here, so the words have to be checked before a token is looked for; otherwise
// a case could end with code 3.
TEST(TenvoMain, CommandLineFailuresEndWithCodeTwoAndTheHelpHint) {
  setRussian(false);
  struct Case {
    std::vector<std::string> words;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"frobnicate"}, "error: unknown command \"frobnicate\"\nHelp: tenvo help\n"},
      {{"devices", "a", "b"}, "error: devices: wrong number of arguments (tenvo help)\nHelp: tenvo help\n"},
      {{"machines", "x"}, "error: machines: wrong number of arguments (tenvo help)\nHelp: tenvo help\n"},
      {{"connect", "a"}, "error: connect: wrong number of arguments (tenvo help)\nHelp: tenvo help\n"},
      {{"disconnect"}, "error: disconnect: wrong number of arguments (tenvo help)\nHelp: tenvo help\n"},
      {{"update"}, "error: the update command is not available yet\nHelp: tenvo help\n"},
      {{"files"}, "error: files: wrong number of arguments (tenvo help)\nHelp: tenvo help\n"},
      {{"files", "erase"}, "error: files: unknown subcommand erase (list, copy or jobs)\nHelp: tenvo help\n"},
      {{"files", "list", "pc"}, "error: files: wrong number of arguments (tenvo help)\nHelp: tenvo help\n"},
      {{"files", "copy", "pc", "1-3"}, "error: files: wrong number of arguments (tenvo help)\nHelp: tenvo help\n"},
      {{"files", "jobs", "a", "b"}, "error: files: wrong number of arguments (tenvo help)\nHelp: tenvo help\n"},
      {{"uninstall"}, "error: remove the program in Settings → Apps → Linkvane\nHelp: tenvo help\n"},
      // A code-2 failure is never JSON, even with --json.
      {{"--json", "doctor"}, "error: the doctor command is not available yet\nHelp: tenvo help\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    Outcome run = tenvo(c.words);
    EXPECT_EQ(run.code, 2);
    EXPECT_EQ(run.err, c.err);
  }
}

// The help goes to the normal output while the error goes to the error stream, and --json changes
// neither.
TEST(TenvoMain, NoCommandPrintsTheHelpThenFails) {
  setRussian(false);
  Outcome run = tenvo({"--json"});
  EXPECT_EQ(run.code, 2);
  EXPECT_TRUE(run.out.starts_with("tenvo — the Linkvane command line (")) << run.out;
  EXPECT_NE(run.out.find("Usage: tenvo [options] <command> [arguments]"), std::string::npos);
  EXPECT_NE(run.out.find("The old commands keep working: dorv, dorv-agent api."), std::string::npos);
  EXPECT_EQ(run.err, "error: a command is needed\nHelp: tenvo help\n");
}

// "machines" is not run: --version puts "version" in front of it, so no token is needed. Only the
// start of each output is compared, which leaves the version number free to change.
TEST(TenvoMain, VersionAsTextOrJson) {
  Outcome text = tenvo({"machines", "--version"});
  EXPECT_EQ(text.code, 0);
  EXPECT_TRUE(text.out.starts_with("tenvo ")) << text.out;
  Outcome json = tenvo({"version", "--json"});
  EXPECT_TRUE(json.out.starts_with("{\n  \"name\": \"tenvo\",\n  \"version\": ")) << json.out;
}

TEST(TenvoMain, NoTokenIsCodeThree) {
  setRussian(false);
  // Each place a token could come from is closed: a settings folder that does not exist, and both
  // variables unset. Otherwise a token stored on the developer's machine would let the command go
  // on to a request.
  testing::setEnvVar("TENVO_CONFIG_DIR", "/nonexistent-tenvo-dir");
  testing::unsetEnvVar("TENVO_TOKEN");
  testing::unsetEnvVar("DORV_API_TOKEN");
  Outcome text = tenvo({"machines"});
  EXPECT_EQ(text.code, 3);
  EXPECT_EQ(text.err, "error: no token: TENVO_TOKEN or tenvo login --token-stdin (web dashboard → Settings → API)\n");
  Outcome json = tenvo({"--json", "machines"});
  // Unlike a code-2 failure, this one does become JSON with --json, and in neither form does the
  // help hint follow.
  EXPECT_EQ(json.err,
            "{\"code\":3,\"error\":\"no token: TENVO_TOKEN or tenvo login --token-stdin (web dashboard → Settings → "
            "API)\"}\n");
  // Environment variables belong to the process, so the made-up folder must not stay for later
  // tests.
  testing::unsetEnvVar("TENVO_CONFIG_DIR");
}

// The output is a script for bash, whose complete builtin ties the function _tenvo to the command.
// Another shell's name is refused as a command line error, code 2.
TEST(TenvoMain, CompletionForBash) {
  Outcome run = tenvo({"completion", "bash"});
  EXPECT_EQ(run.code, 0);
  EXPECT_NE(run.out.find("complete -F _tenvo tenvo"), std::string::npos);
  EXPECT_NE(run.out.find("machines devices sessions connect disconnect share unshare"), std::string::npos);
  EXPECT_EQ(tenvo({"completion", "zsh"}).code, 2);
}

// What counts is the name after the last slash or backslash, with case ignored and one ".exe"
// taken off: "tenvo.exe.exe" leaves "tenvo.exe" and fails. The rest must match whole, so "tenvo2"
// fails too.
TEST(TenvoMain, InvokedAsTenvoByTheFileName) {
  EXPECT_TRUE(invokedAsTenvo("/usr/bin/tenvo"));
  EXPECT_TRUE(invokedAsTenvo("C:\\Program Files\\Linkvane\\TENVO.EXE"));
  EXPECT_TRUE(invokedAsTenvo("tenvo.exe"));
  EXPECT_FALSE(invokedAsTenvo("tenvo.exe.exe"));
  EXPECT_FALSE(invokedAsTenvo("/bin/dorv-agent"));
  EXPECT_FALSE(invokedAsTenvo("tenvo2"));
}

}  // namespace
}  // namespace dorv::app
