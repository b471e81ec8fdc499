/*
 * Writes machine.json and request.json into the data folder and reads them back. writePublic and
 * writeMachineFile build machine.json from separate values, while writeRequestFile stores a
 * caller's text as it is or not at all. Both files share some rules: without a machine file path
 * nothing is written, and a failed write logs a warning and leaves the old file in place.
 */
#include "agent/state/public_files.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "agent/state/e2e_key.h"
#include "base/files.h"
#include "e2e/keys.h"
#include "fixture.h"
#ifndef _WIN32
#include "support/file_size_limit.h"
#endif

namespace dorv::agent {
namespace {

namespace fs = std::filesystem;
using Files = testing::DataFolder;

// The marker tells a missing file from an empty one.
std::string contents(const std::string& path) { return readFile(path).valueOr("<missing>"); }

TEST_F(Files, MachineFileHasSortedKeysAndNoEmptyValues) {
  writePublic({{"server", "https://s"}, {"pair_code", "123-456"}, {"name", ""}, {"machine", ""}});
  EXPECT_EQ(contents(file("machine.json")), R"({"pair_code":"123-456","server":"https://s"})");
}

TEST_F(Files, UnchangedMachineFileIsNotRewritten) {
  const std::map<std::string, std::string> values{{"server", "https://s"}, {"machine", "m1"}};
  writePublic(values);
  // Whole seconds: Windows keeps file times in 100 ns steps and would round a finer one.
  const auto old = std::chrono::floor<std::chrono::seconds>(fs::file_time_type::clock::now() - std::chrono::hours(24));
  // The file is dated a day back, so a rewrite would show as a newer time even on a file system
  // with coarse time stamps.
  fs::last_write_time(file("machine.json"), old);

  writePublic(values);
  EXPECT_EQ(fs::last_write_time(file("machine.json")), old);

  writePublic({{"server", "https://s"}, {"machine", "m2"}});
  EXPECT_NE(fs::last_write_time(file("machine.json")), old);
  EXPECT_EQ(contents(file("machine.json")), R"({"machine":"m2","server":"https://s"})");
}

TEST_F(Files, MachineFileNeverHoldsTheAccount) {
  writeMachineFile("https://s", "m1", "Office PC", "Acme Corp");
  std::string text = contents(file("machine.json"));
  EXPECT_EQ(text.find("account"), std::string::npos) << text;
  EXPECT_EQ(text.find("Acme"), std::string::npos) << text;
  std::string fingerprint = e2e::Fingerprint(e2ePub());
  // Empty values are left out of the file, so an empty fingerprint would make the comparison below
  // fail for an unrelated reason.
  ASSERT_FALSE(fingerprint.empty());
  EXPECT_EQ(text, R"({"e2e":")" + fingerprint + R"(","machine":"m1","name":"Office PC","server":"https://s"})");
}

TEST_F(Files, MachineFileNeedsAMachineId) {
  writeMachineFile("https://s", "", "n", "a");
  EXPECT_FALSE(fileExists(file("machine.json")));
}

TEST_F(Files, WriteFailureIsLogged) {
  fs::create_directory(file("machine.json"));  // a folder where the file should be
  writePublic({{"server", "https://s"}});
  EXPECT_TRUE(logs->has("WARN machine file err="));
}

#ifndef _WIN32
using dorv::testing::FileSizeLimit;

TEST_F(Files, AFailedWriteLeavesTheOldFileWholeAndReadableByAll) {
  const std::string longText(64, 'x');
  struct Case {
    const char* name;
    void (*write)(const std::string& text);
    std::string oldArg, newArg;  // what `write` is given
    std::string old;             // the file it makes of oldArg
    const char* warning;
  } cases[] = {
      {"machine.json",
       [](const std::string& text) {
         writePublic({{"name", text}});
       },
       "pc", longText, R"({"name":"pc"})", "WARN machine file err="},
      {"request.json", [](const std::string& text) { writeRequestFile(text); }, R"({"a":1})",
       R"({"busid":")" + longText + R"("})", R"({"a":1})", "WARN request file err="},
  };
  for (const auto& c : cases) {
    c.write(c.oldArg);
    ASSERT_EQ(contents(file(c.name)), c.old);
    {
      // The limit lets the old size plus 8 bytes through: for {"name":"pc"} that is 13 + 8 = 21,
      // while the new text needs 75, so the write fails for lack of room. The inner block ends the
      // limit before the results are read.
      FileSizeLimit fullDisk(c.old.size() + 8);
      c.write(c.newArg);
    }
    EXPECT_EQ(contents(file(c.name)), c.old) << c.name;
    EXPECT_TRUE(logs->has(c.warning)) << c.name;
    struct stat st {};
    ASSERT_EQ(::stat(file(c.name).c_str(), &st), 0);
    // The mode has to survive the failed replacement: everyone may read the file, but only the
    // owner may write it.
    EXPECT_EQ(st.st_mode & 0777, 0644u) << c.name;
  }
  // No temporary file is left beside them.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);
}
#endif

TEST_F(Files, NothingIsWrittenWithoutAMachineFilePath) {
  setMachineFilePath("");
  writePublic({{"server", "https://s"}});
  writeRequestFile("{}");
  EXPECT_TRUE(fs::is_empty(dir));
}

TEST_F(Files, RequestFileKeepsOnlySmallJsonDocuments) {
  // The braces, key and quotes of {"x":""} take 8 bytes, so 8 fewer letters give exactly
  // kMaxRequestBytes and 7 fewer give one byte too many.
  const std::string exact = R"({"x":")" + std::string(kMaxRequestBytes - 8, 'a') + R"("})";
  ASSERT_EQ(exact.size(), kMaxRequestBytes);
  const std::string tooLong = R"({"x":")" + std::string(kMaxRequestBytes - 7, 'a') + R"("})";

  const std::pair<std::string, std::string> cases[] = {
      // body, request.json afterwards ("before" = unchanged)
      {R"( {"kind": "share", "busid":"1-4"} )", R"( {"kind": "share", "busid":"1-4"} )"},
      {exact, exact},
      {tooLong, "before"},
      {"plain text", "before"},
      {"", "before"},
      {R"({"a":1} trailing)", "before"},
  };
  for (const auto& [body, want] : cases) {
    // Written anew in each round; otherwise a refused body would be compared with what the case
    // before had stored.
    ASSERT_FALSE(writeAtomic(file("request.json"), "before"));
    writeRequestFile(body);
    EXPECT_EQ(contents(file("request.json")), want) << body.substr(0, 40);
  }
}

}  // namespace
}  // namespace dorv::agent
