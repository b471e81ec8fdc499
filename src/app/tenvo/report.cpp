#include "app/tenvo/report.h"

#include "app/account_api/say.h"
#include "app/tenvo/tab_writer.h"

namespace dorv::app {

namespace {

using Json = nlohmann::ordered_json;

std::string yesOrDash(bool v) { return v ? "yes" : "-"; }

// Carries the number of devices, not the devices themselves; those have their own list.
Json machineRecord(const StateMachine& m) {
  return Json{{"id", m.ID}, {"name", m.Name}, {"online", m.Online}, {"os", m.OS},
              {"devices", m.Devices.size()}};
}

// The ordered JSON type keeps keys in the order written here. "policy" is added only when it is
// set, so a reader must expect the key to be absent.
Json deviceRecord(const StateMachine& m, const StateDevice& d) {
  Json record{{"machine", m.ID}, {"busid", d.BusID}, {"shared", d.Bound}, {"connected", d.Attached},
              {"name", d.shownName()}};
  if (!d.Policy.empty()) record["policy"] = d.Policy;
  return record;
}

Json sessionRecord(const StateSession& s) {
  return Json{{"id", s.ID}, {"state", s.State}, {"source", s.Source}, {"busid", s.BusID}, {"target", s.Target}};
}

// Starting from an array makes an empty list, or an unknown command, print as [] rather than null.
// An empty machineId keeps the devices of all machines.
Json jsonList(const ApiState& state, const std::string& command, const std::string& machineId) {
  Json list = Json::array();
  if (command == "machines") {
    for (const auto& m : state.Machines) list.push_back(machineRecord(m));
  } else if (command == "sessions") {
    for (const auto& s : state.Sessions) list.push_back(sessionRecord(s));
  } else if (command == "devices") {
    for (const auto& m : state.Machines) {
      if (!machineId.empty() && m.ID != machineId) continue;
      for (const auto& d : m.Devices) list.push_back(deviceRecord(m, d));
    }
  }
  return list;
}

}  // namespace

void printJSON(std::ostream& out, const Json& value) { out << jsonText(value, 2) << "\n"; }

ExitError reportState(std::ostream& out, const ApiState& state, bool json, const std::string& command,
                      const std::string& computer) {
  // Stays empty, meaning no filter, for machines and sessions: a computer given with those
  // commands is ignored.
  std::string machineId;
  if (command == "devices" && !computer.empty()) {
    auto resolved = state.resolve(computer);
    // Returns before anything is written, so an unresolved computer leaves `out` untouched.
    if (resolved.error) return resolved.error;
    machineId = resolved.id;
  }
  if (json) {
    printJSON(out, jsonList(state, command, machineId));
  } else {
    printState(out, state, command, machineId);
  }
  return {};
}

void printState(std::ostream& out, const ApiState& state, const std::string& command, const std::string& filter) {
  // The header is an ordinary first row, so it counts towards the column widths and is printed
  // even when the list is empty. With an unknown command there are no rows, and alignColumns
  // yields an empty string.
  std::vector<std::vector<std::string>> rows;
  if (command == "machines") {
    rows.push_back({"ID", "NAME", "ONLINE", "DEVICES", "OS"});
    for (const auto& m : state.Machines) {
      rows.push_back({m.ID, m.Name, yesOrDash(m.Online), std::to_string(m.Devices.size()), m.OS});
    }
  } else if (command == "devices") {
    rows.push_back({"MACHINE", "BUSID", "SHARED", "CONNECTED", "DEVICE"});
    for (const auto& m : state.Machines) {
      if (!filter.empty() && m.ID != filter && m.Name != filter) continue;
      for (const auto& d : m.Devices) {
        std::string name = d.shownName();
        if (!d.Policy.empty()) name += " (" + d.Policy + ")";
        rows.push_back({m.ID, d.BusID, yesOrDash(d.Bound), yesOrDash(d.Attached), name});
      }
    }
  } else if (command == "sessions") {
    rows.push_back({"ID", "STATE", "SOURCE", "BUSID", "TARGET"});
    for (const auto& s : state.Sessions) rows.push_back({s.ID, s.State, s.Source, s.BusID, s.Target});
  }
  out << alignColumns(rows);
}

void printActResult(std::ostream& out, bool json, const std::string& body) {
  // With exceptions turned off, a body that is not JSON gives a discarded value, which the
  // branches below test for.
  auto parsed = Json::parse(body, nullptr, false);
  if (json) {
    // A body that does not parse is wrapped as a JSON string instead of being printed raw.
    printJSON(out, parsed.is_discarded() ? Json(body) : parsed);
    return;
  }
  if (parsed.is_object()) {
    // The first key holding a string wins: {"id": 7, "ID": "a"} reports a, because the number is
    // passed over. Without such a key, or with a body that is no object, the plain "Done." below
    // is printed.
    for (const char* key : {"id", "ID"}) {
      auto it = parsed.find(key);
      if (it != parsed.end() && it->is_string()) {
        out << say("Done. Session: ", "Готово. Сессия: ") << it->get<std::string>() << "\n";
        return;
      }
    }
  }
  out << say("Done.", "Готово.") << "\n";
}

}  // namespace dorv::app
