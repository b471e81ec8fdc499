/*
 * Turns the words of an admin command into a JSON patch, applies it to the account's stored
 * settings and prints the result. One word only shows the settings; four or five words go through
 * patchOf, and nothing is saved unless the patch was built and applied without an error.
 */
#include "server/core/settings_admin.h"

#include <nlohmann/json.hpp>

#include <ostream>

#include "server/core/account_settings.h"

namespace dorv::server {

using nlohmann::json;

namespace {

Result<json> onOff(const std::string& word) {
  if (word == "on") return json(true);
  if (word == "off") return json(false);
  return errorf("on or off, not {}", word);
}

// Empty items are dropped and spaces kept: "a,,b" gives ["a","b"], and an empty word gives an
// empty list.
json modelList(const std::string& joined) {
  json list = json::array();
  for (size_t at = 0; at < joined.size();) {
    size_t comma = joined.find(',', at);
    if (comma == std::string::npos) comma = joined.size();
    if (comma > at) list.push_back(joined.substr(at, comma - at));
    at = comma + 1;
  }
  return list;
}

// The patch the words ask for, given the account's computers.
Result<json> patchOf(const std::vector<std::string>& w, const std::vector<Machine>& machines) {
  if (w.size() == 4 && w[1] == "set") {
    // "allow" takes a list, other keys on or off; key names are passed on as typed.
    if (w[2] == "allow") return json{{"allow", modelList(w[3])}};
    auto value = onOff(w[3]);
    if (!value) return value.error();
    return json{{w[2], *value}};
  }
  if (w.size() == 5 && w[1] == "machine") {
    auto value = onOff(w[4]);
    if (!value) return value.error();
    for (const auto& m : machines) {
      // Id or name will do, but the patch is keyed by id: {"machines":{id:{key:true}}}. Of
      // computers sharing a name, the first in the list is taken.
      if (m.id == w[2] || m.name == w[2]) return json{{"machines", {{m.id, {{w[3], *value}}}}}};
    }
    return errorf("no computer {} in the account", w[2]);
  }
  return errorf("usage");
}

}  // namespace

int settingsCommand(Store& store, const std::vector<std::string>& w, std::ostream& out, std::ostream& err) {
  if (w.empty() || (w.size() != 1 && w.size() != 4 && w.size() != 5)) return 2;
  auto account = store.accountByName(w[0]);
  if (!account) {
    err << "dorv-server: account " << w[0] << ": " << account.error().message() << "\n";
    return 1;
  }
  auto text = store.accountSettings(account->id);
  // kNotFound only means that nothing was saved for the account yet.
  if (!text && !text.error().is(kNotFound)) {
    err << "dorv-server: " << text.error().message() << "\n";
    return 1;
  }
  AccountSettings settings = decodeSettings(text ? *text : "");
  if (w.size() == 1) {
    out << settingsJson(settings).dump(2) << "\n";
    return 0;
  }
  auto machines = store.machines(account->id);
  if (!machines) {
    err << "dorv-server: " << machines.error().message() << "\n";
    return 1;
  }
  auto patch = patchOf(w, *machines);
  // Must match the text patchOf returns for unknown wording, which becomes exit code 2 instead of
  // 1.
  if (!patch && patch.error().message() == "usage") return 2;
  std::vector<std::string> known;
  for (const auto& m : *machines) known.push_back(m.id);
  Error failed = patch ? applySettingsPatch(settings, *patch, known) : patch.error();
  if (!failed) failed = store.saveAccountSettings(account->id, settingsJson(settings).dump());
  if (failed) {
    err << "dorv-server: " << failed.message() << "\n";
    return 1;
  }
  out << settingsJson(settings).dump(2) << "\n";
  return 0;
}

}  // namespace dorv::server
