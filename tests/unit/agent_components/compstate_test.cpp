#include <gtest/gtest.h>

#include "compstate/components_file.h"
#include "compstate/report.h"

namespace dorv::compstate {
namespace {

// The importer is listed first here but written second, because components come out sorted by
// name. The exporter has only default values and shrinks to an empty object, yet its name stays in
// the file.
TEST(ComponentsFile, IsWrittenIndentedInTheFixedKeyOrderWithEmptyKeysLeftOut) {
  File file{.stamp = "s 1",
            .checked = "s 1",
            .boot = 1700000000,
            .components = {{"importer", CompState{.state = "installing", .error = "E", .stage = "warn",
                                                  .since = 7, .tries = 2, .next = 9, .force = true,
                                                  .takeover = true, .pend = true}},
                           {"exporter", CompState{}}},
            .off = {{"exporter", true}}};
  EXPECT_EQ(encode(file), R"({
  "stamp": "s 1",
  "checked": "s 1",
  "boot": 1700000000,
  "components": {
    "exporter": {},
    "importer": {
      "state": "installing",
      "error": "E",
      "stage": "warn",
      "since": 7,
      "tries": 2,
      "next": 9,
      "force": true,
      "takeover": true,
      "pend": true
    }
  },
  "off": {
    "exporter": true
  }
}
)");
  EXPECT_EQ(encode(File{}), "{\n  \"components\": {}\n}\n") << "components is there before any check";
  // Reading the text back has to restore every field, including the defaults that were left out.
  auto back = decode(encode(file));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, file);
}

// An error message carries what a tool printed, which need not be UTF-8; the file is still
// written, with U+FFFD for the bytes that are not.
TEST(ComponentsFile, IsWrittenWhenATextIsNotUtf8) {
  File file{.stamp = "\xff\xfe", .components = {{"imp\xe9rter", CompState{.state = "broken", .error = "exit 1603: \x8e\xe8"}}}};
  auto back = decode(encode(file));
  ASSERT_TRUE(back);
  ASSERT_EQ(back->components.size(), 1u);
  EXPECT_EQ(back->stamp, "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(back->components.begin()->first, "imp\xEF\xBF\xBDrter");
  EXPECT_EQ(back->components.begin()->second.error, "exit 1603: \xEF\xBF\xBD\xEF\xBF\xBD");
}

// The unknown keys hold a number and an array, so skipping must work whatever type the value has.
TEST(ComponentsFile, ReadsKeysInAnyLetterCaseAndSkipsUnknownOnes) {
  auto file = decode(R"({"STAMP": "x", "Components": {"exporter": {"State": "broken", "TRIES": 1, "new": 5}},
                         "later": [1, 2]})");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->stamp, "x");
  EXPECT_EQ(file->components["exporter"].state, "broken");
  EXPECT_EQ(file->components["exporter"].tries, 1);
}

TEST(ComponentsFile, TornOrMistypedTextIsAnErrorAndParsesToNothing) {
  for (std::string_view text : {"", "{\"components\": {\"exporter\": {\"sta", "[]", "{\"components\": []}",
                                "{\"components\": {\"exporter\": {\"tries\": \"two\"}}}", "{\"off\": {\"a\": 1}}",
                                // Numbers that are no integer of the field's size.
                                "{\"components\": {\"exporter\": {\"since\": 1e300}}}",
                                "{\"components\": {\"exporter\": {\"tries\": 4294967296}}}",
                                "{\"components\": {\"exporter\": {\"next\": 18446744073709551615}}}",
                                "{\"boot\": 1.5}"}) {
    EXPECT_FALSE(decode(text)) << text;
    Parsed parsed = Parse(text);
    EXPECT_TRUE(parsed.stamp.empty() && parsed.checked.empty() && parsed.components.empty()) << text;
  }
}

TEST(ComponentKind, FollowsTheState) {
  struct Case {
    CompState c;
    Kind want;
  };
  // An empty state means done unless pend or force is set. For "broken" the tries decide: 0 is
  // still waiting for its first install, 1 is already a problem.
  for (const auto& [c, want] : std::vector<Case>{
           {{}, Kind::done},
           {{.pend = true}, Kind::waiting},
           {{.force = true}, Kind::waiting},
           {{.state = "broken"}, Kind::waiting},
           {{.state = "broken", .tries = 1}, Kind::problem},
           {{.state = "installing", .tries = 1}, Kind::inProgress},
           {{.state = "reboot_required"}, Kind::restartNeeded},
           {{.state = "failed"}, Kind::problem},
           {{.state = "damaged"}, Kind::problem},
           {{.state = "foreign"}, Kind::problem},
           {{.state = "off"}, Kind::problem},
       }) {
    EXPECT_EQ(kind(c), want) << c.state << " tries " << c.tries;
  }
}

TEST(ComponentReport, GivesEachComponentOneTextAndALineSortedByName) {
  Components components{
      {"webview", {.pend = true}},
      {"importer", {.state = "installing", .stage = "download", .tries = 1}},
      {"exporter", {}},
      {"filter", {.state = "reboot_required", .error = "REBOOT_REQUIRED"}},
      {"other", {.state = "off", .prev = "broken"}},
      {"bare", {.state = "installing", .tries = 1}},
      {"gone", {.state = "failed", .error = "USBIP_MISSING", .tries = 3}},
      {"odd", {.state = "damaged"}},
  };
  // An empty state reads "works", or "waiting" with pend. An error follows after a colon and a
  // stage after a slash: "installing" with stage "download" gives "installing/download". Neither
  // tries nor prev shows in the text.
  auto report = Report(components);
  EXPECT_EQ(report, (std::map<std::string, std::string>{{"bare", "installing"},
                                                        {"exporter", "works"},
                                                        {"filter", "reboot_required: REBOOT_REQUIRED"},
                                                        {"gone", "failed: USBIP_MISSING"},
                                                        {"importer", "installing/download"},
                                                        {"odd", "damaged"},
                                                        {"other", "off"},
                                                        {"webview", "waiting"}}));
  // The line takes finished texts, so it only sorts by name and joins with "; ".
  EXPECT_EQ(ReportLine({{"importer", "works"}, {"exporter", "waiting"}}), "exporter waiting; importer works");
  EXPECT_EQ(ReportLine({}), "");
}

}  // namespace
}  // namespace dorv::compstate
