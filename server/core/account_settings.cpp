/*
 * Reads, checks and writes an account's settings as JSON and copies them into the welcome message.
 * Stored text and changes both go through applySettingsPatch, so the same checks hold on load and
 * on edit. It works on a copy and assigns it at the end, so a refused patch changes nothing.
 * settingsJson writes the same key names that the patch accepts, which lets decodeSettings read
 * its output back.
 */
#include "server/core/account_settings.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <regex>

namespace dorv::server {

using nlohmann::json;

namespace {

// More models than any account lists by hand; the welcome stays small.
constexpr size_t kAllowLimit = 256;

// Matches upper-case hex only, so the text has to go through upper first.
const std::regex& modelPattern() {
  static const std::regex pattern("^[0-9A-F]{4}:[0-9A-F]{4}$");
  return pattern;
}

std::string upper(std::string text) {
  // The unsigned char parameter matters: std::toupper is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

// The limit counts items as sent, before duplicates go: 257 copies of one model are refused.
// ["0bda:8153", "0BDA:8153"] passes and gives the single entry 0BDA:8153.
Result<std::vector<std::string>> readAllow(const json& value) {
  if (!value.is_array()) return errorf("allow: a list of models expected");
  if (value.size() > kAllowLimit) return errorf("allow: at most {} models", kAllowLimit);
  std::vector<std::string> models;
  for (const auto& item : value) {
    if (!item.is_string()) return errorf("allow: a list of models expected");
    std::string model = upper(item.get<std::string>());
    if (!std::regex_match(model, modelPattern())) return errorf("allow: \"{}\" is no model like 0BDA:8153", item.get<std::string>());
    models.push_back(std::move(model));
  }
  std::sort(models.begin(), models.end());
  models.erase(std::unique(models.begin(), models.end()), models.end());
  return models;
}

// A missing key leaves `out` as it was; a key present with null is refused, since null is not a
// boolean.
Error readBool(const json& patch, const char* key, bool& out) {
  if (!patch.contains(key)) return {};
  if (!patch[key].is_boolean()) return errorf("{}: true or false expected", key);
  out = patch[key].get<bool>();
  return {};
}

// Edits `machines` in place and may stop halfway, so the caller must pass a copy it can drop on
// error.
Error readMachines(const json& value, const std::vector<std::string>& known,
                   std::map<std::string, MachineSwitches>& machines) {
  if (!value.is_object()) return errorf("machines: an object by computer expected");
  for (const auto& [id, entry] : value.items()) {
    if (std::find(known.begin(), known.end(), id) == known.end()) return errorf("machines: no computer {}", id);
    if (!entry.is_object()) return errorf("machines: an object by computer expected");
    // Creates the entry with both switches on if there was none. A key left out keeps its value:
    // {"share_off": true} does not touch recvOff.
    MachineSwitches& sw = machines[id];
    for (const auto& [key, flag] : entry.items()) {
      if (key != "share_off" && key != "recv_off") return errorf("machines: unknown key {}", key);
      if (!flag.is_boolean()) return errorf("{}: true or false expected", key);
      (key == "share_off" ? sw.shareOff : sw.recvOff) = flag.get<bool>();
    }
    // Keeps the map's rule that an absent machine has both on; `sw` dangles after the erase and
    // must not be used below it.
    if (!sw.shareOff && !sw.recvOff) machines.erase(id);
  }
  return {};
}

}  // namespace

AccountSettings decodeSettings(const std::string& text) {
  AccountSettings s;
  // With exceptions off, bad or empty text yields a discarded value, which is no object and so
  // gives the defaults.
  json j = json::parse(text, nullptr, false);
  if (!j.is_object()) return s;
  std::vector<std::string> known;
  if (j.contains("machines") && j["machines"].is_object()) {
    // The document's own ids serve as the known ones, so the unknown-computer check cannot fail
    // here.
    for (const auto& [id, entry] : j["machines"].items()) known.push_back(id);
  }
  // Stored text was checked when it was written; a damaged store falls back to the defaults.
  if (applySettingsPatch(s, j, known)) return AccountSettings{};
  return s;
}

json settingsJson(const AccountSettings& s) {
  json machines = json::object();
  for (const auto& [id, sw] : s.machines) machines[id] = {{"share_off", sw.shareOff}, {"recv_off", sw.recvOff}};
  return {{"allow", s.allow}, {"lenient", s.lenient}, {"no_warn_open", s.noWarnOpen},
          {"no_auto_update", s.noAutoUpdate}, {"diag", s.diag}, {"machines", std::move(machines)}};
}

Error applySettingsPatch(AccountSettings& s, const json& patch, const std::vector<std::string>& known) {
  if (!patch.is_object()) return errorf("settings: an object expected");
  static const char* const kKeys[] = {"allow", "lenient", "no_warn_open", "no_auto_update", "diag", "machines"};
  for (const auto& [key, value] : patch.items()) {
    if (std::find(std::begin(kKeys), std::end(kKeys), key) == std::end(kKeys)) return errorf("settings: unknown key {}", key);
  }
  AccountSettings next = s;
  if (patch.contains("allow")) {
    auto allow = readAllow(patch["allow"]);
    if (!allow) return allow.error();
    next.allow = std::move(*allow);
  }
  for (auto [key, field] : {std::pair{"lenient", &next.lenient}, {"no_warn_open", &next.noWarnOpen},
                            {"no_auto_update", &next.noAutoUpdate}, {"diag", &next.diag}}) {
    if (Error err = readBool(patch, key, *field)) return err;
  }
  if (patch.contains("machines")) {
    if (Error err = readMachines(patch["machines"], known, next.machines)) return err;
  }
  s = std::move(next);
  return {};
}

void addToWelcome(const AccountSettings& s, const std::string& machine, proto::Msg& welcome) {
  welcome.Allow = s.allow;
  welcome.Lenient = s.lenient;
  welcome.NoWarnOpen = s.noWarnOpen;
  welcome.NoAutoUpdate = s.noAutoUpdate;
  welcome.Diag = s.diag;
  // A computer without an entry leaves ShareOff and RecvOff as the welcome already had them.
  if (auto it = s.machines.find(machine); it != s.machines.end()) {
    welcome.ShareOff = it->second.shareOff;
    welcome.RecvOff = it->second.recvOff;
  }
}

}  // namespace dorv::server
