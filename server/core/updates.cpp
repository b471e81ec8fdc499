#include "server/core/updates.h"

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "proto/catalogue.h"
#include "proto/version_order.h"

namespace dorv::server {

namespace {

using nlohmann::json;

// "windows/amd64 10.0.19045" → windows, amd64.
std::pair<std::string, std::string> platformOf(const std::string& os) {
  const std::string first = os.substr(0, os.find(' '));
  const size_t slash = first.find('/');
  if (slash == std::string::npos) return {first, ""};
  return {first.substr(0, slash), first.substr(slash + 1)};
}

}  // namespace

Updates::Updates(Hub& hub, Releases& releases) : hub_(hub), releases_(releases) {}

void Updates::attach() {
  AgentEvents events;
  events.hello = [this](std::string machine, proto::Info info, bool first) {
    return onHello(std::move(machine), std::move(info), first);
  };
  events.restarting = [this](std::string machine) { return onRestarting(std::move(machine)); };
  hub_.setEvents(std::move(events));
}

Task<void> Updates::onHello(std::string machine, proto::Info info, bool first) {
  auto [os, arch] = platformOf(info.OS);
  running_[machine] = Running{info.Version, os, arch};
  if (auto restarted = installing_.find(machine); restarted != installing_.end()) {
    // The build it restarted into did not stay: it rolled back, and is not offered that one
    // again.
    if (restarted->second != info.Version) {
      log::warn("update rolled back by the computer", {{"machine", machine}, {"version", restarted->second}});
      rolledBack_[machine].insert(restarted->second);
    }
    installing_.erase(restarted);
    co_await restoreSessions(machine);
  }
  // The agent says hello again whenever an update starts or stops waiting for its devices:
  // what it was offered on this connection it holds, or has dropped until the next offer.
  if (first) (void)co_await offer(machine, false);
}

Task<void> Updates::onRestarting(std::string machine) {
  std::vector<HandedSession> handed;
  std::set<std::string> receivers;
  for (const auto& s : hub_.sessionsOf(machine)) {
    if (!s.files) handed.push_back(HandedSession{s.account, s.busid, s.exporter, s.importer});
    if (s.exporter == machine) receivers.insert(s.importer);
  }
  handed_[machine] = std::move(handed);
  if (auto offered = running_.find(machine); offered != running_.end()) {
    installing_[machine] = newestSeen_[offered->second.os + "/" + offered->second.arch];
  }
  // Their copies of this computer's drives are written through before its devices go.
  for (const auto& importer : receivers) {
    proto::Msg flush;
    flush.V = proto::kProtocolVersion;
    flush.Type = std::string(proto::type::kServerRestart);
    if (Error err = co_await hub_.sendTo(importer, flush)) {
      log::warn("flush notice not sent", {{"machine", importer}, {"err", err}});
    }
  }
}

Task<void> Updates::restoreSessions(std::string machine) {
  auto handed = handed_.find(machine);
  if (handed == handed_.end()) co_return;
  const std::vector<HandedSession> sessions = std::move(handed->second);
  handed_.erase(handed);
  for (const auto& s : sessions) {
    auto account = hub_.store().account(s.account);
    if (!account) continue;
    const auto made = co_await hub_.connect(*account, s.busid, s.exporter, s.importer);
    log::info("session made again after the update", {{"machine", machine}, {"busid", s.busid},
                                                       {"status", int64_t{made.status}}});
  }
}

Task<bool> Updates::offer(std::string machine, bool force) {
  auto it = running_.find(machine);
  if (it == running_.end() || !hub_.online(machine)) co_return false;
  const Running running = it->second;
  auto manifest = co_await releases_.latest(running.os, running.arch, hub_.options().publicUrl);
  if (!manifest) co_return false;
  newestSeen_[running.os + "/" + running.arch] = manifest->Version;
  if (!proto::newer(manifest->Version, running.version)) co_return false;
  if (!force && rolledBack_[machine].count(manifest->Version)) co_return false;
  manifest->Force = force;
  proto::Msg m;
  m.V = proto::kProtocolVersion;
  m.Type = std::string(proto::type::kAgentUpdate);
  m.Update = *manifest;
  if (Error err = co_await hub_.sendTo(machine, m)) {
    log::warn("update offer not sent", {{"machine", machine}, {"err", err}});
    co_return false;
  }
  log::info("update offered", {{"machine", machine}, {"from", running.version}, {"to", manifest->Version},
                               {"force", force}});
  co_return true;
}

Task<void> Updates::offerForced() {
  auto forced = hub_.store().forcedUpdates();
  if (!forced) co_return;
  for (const auto& machine : *forced) {
    // Kept until the computer is online and has said which build it runs.
    if (!hub_.online(machine) || !running_.count(machine)) continue;
    (void)co_await offer(machine, true);
    // Offered, or nothing newer to offer: either way the order is done.
    (void)hub_.store().setUpdateForced(machine, false);
  }
}

Task<void> Updates::watch(Context ctx, timing::Duration every) {
  while (!co_await sleepFor(ctx, every)) {
    // The folder is read once per platform in use, whatever the number of computers.
    const auto seen = newestSeen_;
    std::map<std::string, bool> added;  // platform -> a release newer than the one last seen
    for (const auto& machine : hub_.onlineMachines()) {
      auto it = running_.find(machine);
      if (it == running_.end()) continue;
      const std::string platform = it->second.os + "/" + it->second.arch;
      if (!added.count(platform)) {
        auto now = co_await releases_.latest(it->second.os, it->second.arch, hub_.options().publicUrl);
        auto before = seen.find(platform);
        added[platform] = now && (before == seen.end() || before->second != now->Version);
      }
      if (added[platform]) (void)co_await offer(machine, false);
    }
    co_await offerForced();
  }
}

std::optional<Hub::Answer> Updates::refusal(const Account& account, const std::string& machine) {
  auto m = hub_.store().machine(machine);
  if (!m || m->removed || m->account != account.id) return Hub::Answer{404, errorBody("machine not found")};
  return std::nullopt;
}

Task<Hub::Answer> Updates::force(const Account& account, std::string machine) {
  if (auto refused = refusal(account, machine)) co_return *refused;
  if (!hub_.online(machine)) {
    // Offered as soon as the computer is back.
    if (Error err = hub_.store().setUpdateForced(machine, true)) co_return Hub::Answer{500, errorBody("internal error")};
    co_return Hub::Answer{202, json{{"offered", false}}.dump()};
  }
  const bool offered = co_await offer(machine, true);
  co_return Hub::Answer{offered ? 200 : 409, offered ? json{{"offered", true}}.dump() : errorBody("no newer release")};
}

Task<Hub::Answer> Updates::setAutoUpdate(const Account& account, std::string machine, bool on) {
  if (auto refused = refusal(account, machine)) co_return *refused;
  if (Error err = hub_.store().setAutoUpdate(machine, on)) co_return Hub::Answer{500, errorBody("internal error")};
  auto m = hub_.store().machine(machine);
  if (m && hub_.online(machine)) {
    // The agent takes the switch from a "welcome", which says all the account's settings.
    const proto::Msg welcome = hub_.welcomeFor(*m);
    (void)co_await hub_.sendTo(machine, welcome);
    // The agent dropped the offers it heard while the switch was off.
    if (on) (void)co_await offer(machine, false);
  }
  co_return Hub::Answer{200, json{{"auto_update", on}}.dump()};
}

}  // namespace dorv::server
