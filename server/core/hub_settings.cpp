// The account's settings on the hub: read from the store, changed by the web client or an admin
// command, and carried to the account's computers in a new "welcome".

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "proto/catalogue.h"
#include "server/core/hub.h"
#include "server/core/message.h"

namespace dorv::server {

using nlohmann::json;

namespace {
// How often the store is asked whether another process saved settings.
constexpr auto kSettingsWatchPeriod = std::chrono::seconds(2);
}  // namespace

AccountSettings Hub::settings(const std::string& account) {
  auto text = store_.accountSettings(account);
  if (!text && !text.error().is(kNotFound)) log::warn("reading settings", {{"account", account}, {"err", text.error()}});
  return decodeSettings(text ? *text : "");
}

proto::Msg Hub::welcomeFor(const Machine& machine) {
  proto::Msg welcome = message(proto::type::kWelcome);
  welcome.Machine = machine.id;
  welcome.Name = machine.name;
  welcome.Roles = true;
  if (auto owner = store_.account(machine.account)) welcome.Account = owner->name;
  if (options_.relay) welcome.Relays.push_back(builtinRelay(""));
  if (!machine.account.empty()) addToWelcome(settings(machine.account), machine.id, welcome);
  // Automatic updates are off for the whole account, or for this computer alone; so are
  // diagnostics on.
  if (store_.autoUpdateOff(machine.id)) welcome.NoAutoUpdate = true;
  if (auto diag = store_.diagnostics(machine.id); diag && diag->diag) welcome.Diag = true;
  return welcome;
}

Task<void> Hub::rewelcome(std::string account) {
  auto machines = store_.machines(account);
  if (!machines) co_return;
  for (const auto& m : *machines) {
    if (online(m.id)) co_await tell(m.id, welcomeFor(m));
  }
  changed();
}

Task<Hub::Answer> Hub::changeSettings(const Account& account, const json& patch) {
  auto machines = store_.machines(account.id);
  if (!machines) co_return Answer{500, json{{"error", "internal error"}}.dump()};
  std::vector<std::string> known;
  for (const auto& m : *machines) known.push_back(m.id);
  AccountSettings s = settings(account.id);
  if (Error err = applySettingsPatch(s, patch, known)) co_return Answer{400, json{{"error", err.message()}}.dump()};
  const json saved = settingsJson(s);
  if (Error err = store_.saveAccountSettings(account.id, saved.dump())) {
    log::error("saving settings", {{"account", account.id}, {"err", err}});
    co_return Answer{500, json{{"error", "internal error"}}.dump()};
  }
  log::info("settings changed", {{"account", account.id}});
  if (auto revisions = store_.settingsRevisions()) settingsSeen_[account.id] = (*revisions)[account.id];
  co_await rewelcome(account.id);
  co_return Answer{200, saved.dump()};
}

void Hub::watchSettings() { tasks_.spawn("settings watch", settingsWatch()); }

Task<void> Hub::settingsWatch() {
  if (auto start = store_.settingsRevisions()) settingsSeen_ = std::move(*start);
  while (!co_await sleepFor(life_, kSettingsWatchPeriod)) {
    auto now = store_.settingsRevisions();
    if (!now) continue;
    for (const auto& [account, revision] : *now) {
      if (settingsSeen_[account] == revision) continue;
      settingsSeen_[account] = revision;
      co_await rewelcome(account);
    }
  }
}

}  // namespace dorv::server
