// Lists and action results as the account commands print them, from a fixed account state.

#include <gtest/gtest.h>

#include <sstream>

#include "app/agent/language.h"
#include "app/tenvo/report.h"

namespace dorv::app {
namespace {

// Feeds one fixed account state to the text tables, the JSON lists and the lookup of a computer by
// id or name, and checks separately how the reply to an action is printed. The state is returned
// by value, so a test can rename computers in its own copy. Its values are chosen for the edge
// cases: the second computer's name is the first one's id, and one device has no name.
ApiState twoComputers() {
  ApiState s;
  StateMachine office{.ID = "m-office", .Name = "Office", .OS = "windows", .Online = true};
  // The devices stay in this order when printed; a sort by text would put 1-10 before 1-4.
  office.Devices = {{.BusID = "1-4", .Description = "USB Mass Storage", .Name = "Flash"},
                    {.BusID = "1-10", .Description = "Смарт-карта", .Policy = "blocked", .Bound = true, .Attached = true}};
  // Online and Devices are left out, which prints as a dash and 0 in the table and as false and 0
  // in JSON.
  StateMachine home{.ID = "m-home", .Name = "m-office", .OS = "windows"};
  s.Machines = {office, home};
  // A session refers to computers by id, and the table prints those ids, not the names.
  s.Sessions = {{.ID = "s1", .Source = "m-office", .Target = "m-home", .BusID = "1-4", .State = "connected"}};
  return s;
}

std::string printed(const std::string& command, const std::string& filter) {
  std::ostringstream out;
  printState(out, twoComputers(), command, filter);
  return out.str();
}

TEST(TenvoReport, TextColumns) {
  EXPECT_EQ(printed("machines", ""),
            "ID        NAME      ONLINE  DEVICES  OS\n"
            "m-office  Office    yes     2        windows\n"
            "m-home    m-office  -       0        windows\n");
  // A device without a name shows its description, then its policy in parentheses.
  EXPECT_EQ(printed("devices", "Office"),
            "MACHINE   BUSID  SHARED  CONNECTED  DEVICE\n"
            "m-office  1-4    -       -          Flash\n"
            "m-office  1-10   yes     yes        Смарт-карта (blocked)\n");
  EXPECT_EQ(printed("sessions", ""),
            "ID  STATE      SOURCE    BUSID  TARGET\n"
            "s1  connected  m-office  1-4    m-home\n");
  // There is no table for this command, so the text form prints nothing.
  EXPECT_EQ(printed("state", ""), "");
}

TEST(TenvoReport, ResolvesByIdFirstThenByNameIgnoringCase) {
  setRussian(false);
  ApiState s = twoComputers();
  // "m-office" is one computer's id and the other's name: the id wins.
  EXPECT_EQ(s.resolve("m-office").id, "m-office");
  // No id is "office", so the name "Office" matches despite the capital.
  EXPECT_EQ(s.resolve("office").id, "m-office");
  auto missing = s.resolve("attic");
  EXPECT_EQ(missing.error.code, 4);
  EXPECT_EQ(missing.error.message, "computer \"attic\" not found (tenvo machines)");
  s.Machines[0].Name = "Офис";
  EXPECT_EQ(s.resolve("офис").id, "m-office");
  // Case is ignored beyond ASCII as well, so both spellings find the Cyrillic name.
  EXPECT_EQ(s.resolve("ОФИС").id, "m-office");
  // Two names that differ only in case are the same to the lookup. It refuses to pick one and
  // gives exit code 2, unlike the 4 for a name that is not found.
  s.Machines[0].Name = "office";
  s.Machines[1].Name = "OFFICE";
  auto ambiguous = s.resolve("office");
  EXPECT_EQ(ambiguous.error.code, 2);
  EXPECT_EQ(ambiguous.error.message, "the name \"office\" belongs to several computers: use the id (tenvo machines)");
}

TEST(TenvoReport, JsonListsOfRecords) {
  std::ostringstream devices;
  // reportState returns an error that is empty on success. The filter "office" goes through the
  // same lookup and selects the computer named Office.
  ASSERT_FALSE(reportState(devices, twoComputers(), true, "devices", "office"));
  // The policy member appears only on the device that has one, and a device without a name gives
  // its description as name. The indentation and the final newline are compared as well.
  EXPECT_EQ(devices.str(), R"([
  {
    "machine": "m-office",
    "busid": "1-4",
    "shared": false,
    "connected": false,
    "name": "Flash"
  },
  {
    "machine": "m-office",
    "busid": "1-10",
    "shared": true,
    "connected": true,
    "name": "Смарт-карта",
    "policy": "blocked"
  }
]
)");
  std::ostringstream machines;
  ASSERT_FALSE(reportState(machines, twoComputers(), true, "machines", ""));
  // Searches for the second record alone, so the test does not depend on the rest of the list.
  EXPECT_NE(machines.str().find(R"({
    "id": "m-home",
    "name": "m-office",
    "online": false,
    "os": "windows",
    "devices": 0
  })"), std::string::npos) << machines.str();
  std::ostringstream none;
  ASSERT_FALSE(reportState(none, ApiState{}, true, "sessions", ""));
  // No sessions still gives a list, so a reader of the JSON can always loop over it.
  EXPECT_EQ(none.str(), "[]\n");
  std::ostringstream unknown;
  // The text form reports an unknown computer through the same return value.
  EXPECT_EQ(reportState(unknown, twoComputers(), false, "devices", "attic").code, 4);
}

TEST(TenvoReport, ActionResults) {
  setRussian(false);
  struct Case {
    std::string body;
    bool json;
    std::string out;
  };
  // The text form names the session only if id, in either spelling, is a string, so the number 7
  // gives a plain "Done.". The JSON form prints the body again with indentation, and a body that
  // is not JSON becomes a quoted string. In the last case the lone byte e9 is not valid UTF-8 and
  // turns into the replacement character, ef bf bd.
  const std::vector<Case> cases = {
      {R"({"id":"s-9","state":"ordered"})", false, "Done. Session: s-9\n"},
      {R"({"ID":"s-9"})", false, "Done. Session: s-9\n"},
      {R"({"id":7})", false, "Done.\n"},
      {"{}", false, "Done.\n"},
      {"{}", true, "{}\n"},
      {R"({"id":"s-9"})", true, "{\n  \"id\": \"s-9\"\n}\n"},
      {"not json", true, "\"not json\"\n"},
      // A body in another code page is shown, not a reason to abort.
      {"caf\xe9", true, "\"caf\xef\xbf\xbd\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    std::ostringstream out;
    printActResult(out, c.json, c.body);
    EXPECT_EQ(out.str(), c.out);
  }
}

}  // namespace
}  // namespace dorv::app
