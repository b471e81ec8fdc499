// What "tenvo files" prints for a folder, the jobs and a job's progress.

#include "app/tenvo/file_report.h"

#include <gtest/gtest.h>

#include <sstream>

#include "app/agent/language.h"

namespace dorv::app {
namespace {

using Json = nlohmann::json;

// Compares the complete output of the file commands' printers with fixed text. The input is JSON
// parsed from a string, and the result goes to a string stream or is returned as a line. Because
// whole tables are compared, the column widths, the widest cell plus two spaces, are checked too.
TEST(TenvoFileReport, ListingColumnsInTheServersOrder) {
  setRussian(false);
  std::ostringstream out;
  // 1700000000 is 2023-11-14 22:13:20 UTC, and 60 s more is 22:14. A folder gets a slash and no
  // size; an entry without a size shows 0 and one without a time shows a dash.
  printListing(out, Json::parse(R"({"entries":[{"name":"docs","dir":true,"mtime":1700000000},
      {"name":"a.txt","size":12,"mtime":1700000060},{"name":"empty"}],"more":true})"));
  EXPECT_EQ(out.str(),
            "NAME   SIZE  MODIFIED (UTC)\n"
            "docs/  -     2023-11-14 22:13\n"
            "a.txt  12    2023-11-14 22:14\n"
            "empty  0     -\n"
            "(more entries not shown)\n");
}

// Another computer's file times are its own; one past what a calendar holds shows as none.
TEST(TenvoFileReport, TimesOutOfRangeShowAsNone) {
  setRussian(false);
  std::ostringstream out;
  // The first time still fits a signed 64-bit number, so it parses, but it lies far past any
  // calendar year. The second is some 2850 years before 1970, before year 1.
  printListing(out, Json::parse(R"({"entries":[{"name":"far","size":1,"mtime":9000000000000000000},
      {"name":"early","size":1,"mtime":-90000000000}]})"));
  EXPECT_EQ(out.str(),
            "NAME   SIZE  MODIFIED (UTC)\n"
            "far    1     -\n"
            "early  1     -\n");
}

TEST(TenvoFileReport, JobsColumns) {
  setRussian(false);
  std::ostringstream out;
  // 3145728 is 3 x 1024 x 1024, hence 3.0 MiB. A job without err gets a dash.
  printJobs(out, Json::parse(R"([{"id":"J1","state":"done","files":3,"ok":3,"done":3145728,"total":3145728,"path":"E/docs"},
      {"id":"J2","state":"failed","files":1,"ok":0,"done":0,"total":10,"path":"E/x","err":"FILE_CHANGED: E/x"}])"));
  EXPECT_EQ(out.str(),
            "ID  STATE   FILES  COPIED           PATH    ERROR\n"
            "J1  done    3/3    3.0 MiB/3.0 MiB  E/docs  -\n"
            "J2  failed  0/1    0 B/10 B         E/x     FILE_CHANGED: E/x\n");
}

TEST(TenvoFileReport, ProgressAndDoneLines) {
  setRussian(false);
  struct Case {
    const char* job;
    std::string line;
  };
  // First case: 1048576 bytes in 2 s are 524288 per second, or 512 KiB/s, and the 3145728 bytes
  // left take 6 s. At 0 seconds there is no rate to divide by, and with nothing left to copy the
  // remaining time is dropped.
  const Case cases[] = {
      {R"({"done":1048576,"total":4194304,"secs":2})", "1.0 MiB of 4.0 MiB, 512.0 KiB/s, 6 s left"},
      {R"({"done":0,"total":4194304,"secs":0})", "0 B of 4.0 MiB, 0 B/s"},
      {R"({"done":10,"total":10,"secs":1})", "10 B of 10 B, 10 B/s"},
  };
  for (const auto& c : cases) EXPECT_EQ(progressLine(Json::parse(c.job)), c.line) << c.job;
  EXPECT_EQ(doneLine(Json::parse(R"({"ok":2,"done":1536,"dest":"C:\\files\\docs"})")),
            "Copied 2 files (1.5 KiB) to C:\\files\\docs");
  // The last value before the unit changes at 1024.
  EXPECT_EQ(humanBytes(1023), "1023 B");
  EXPECT_EQ(humanBytes(1073741824.0), "1.0 GiB");
}

}  // namespace
}  // namespace dorv::app
