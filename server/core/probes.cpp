/*
 * Tracks which computers of an account can reach one another directly. A hello with new listener
 * details starts probes both ways with each listening peer of the account; a probe waits under its
 * token until the probed side answers or time runs out, and the outcome then becomes the verdict
 * for that ordered pair. No timer runs here: overdue probes are settled at the start of hello,
 * result and reaches.
 */
#include "server/core/probes.h"

#include "base/crypto.h"
#include "base/log.h"
#include "proto/catalogue.h"
#include "proto/codec.h"
#include "proto/probe_token.h"
#include "server/core/message.h"

namespace dorv::server {

namespace {

constexpr auto kAnswerWithin = std::chrono::seconds(45);

}  // namespace

NeighbourProbes::NeighbourProbes(Send send) : send_(std::move(send)) {}

Task<void> NeighbourProbes::hello(const std::string& machine, const std::string& account,
                                  const proto::Info& info) {
  expire();
  const bool up = !account.empty() && info.Lan == "ok" && !info.LanCert.empty() &&
                  !info.LanAddrs.empty() && info.LanPort > 0;
  if (!up) {
    // Forgetting the listener makes its next appearance count as new, so it is probed again even
    // with the same details.
    listeners_.erase(machine);
    co_return;
  }
  Listener now{account, info.LanCert, info.LanAddrs, static_cast<int>(info.LanPort)};
  auto known = listeners_.find(machine);
  if (known != listeners_.end() && known->second.cert == now.cert &&
      known->second.addrs == now.addrs && known->second.port == now.port) {
    co_return;
  }
  listeners_[machine] = now;
  // Copied out because other calls may change listeners_ while the probes below wait. With two
  // peers, four probes go out.
  std::vector<std::pair<std::string, Listener>> peers;
  for (const auto& [other, l] : listeners_) {
    if (other != machine && l.account == account) peers.emplace_back(other, l);
  }
  for (const auto& [other, l] : peers) {
    co_await ask(other, machine, now);
    co_await ask(machine, other, l);
  }
}

void NeighbourProbes::gone(const std::string& machine) { listeners_.erase(machine); }

Task<void> NeighbourProbes::ask(const std::string& prober, const std::string& probed,
                                const Listener& target) {
  const std::string token = randomHex(32);
  // The probed side first, so the token is expected before the prober can dial.
  proto::Msg expect = message(proto::type::kProbeExpect);
  expect.Token = proto::ProbeTokenHash(token);
  // A failed send leaves nothing in asked_, so the pair keeps its earlier verdict instead of being
  // marked unreachable.
  if (Error err = co_await send_(probed, expect)) {
    log::warn("neighbour probe not asked", {{"machine", probed}, {"err", err}});
    co_return;
  }
  proto::Msg ask = message(proto::type::kProbeAsk);
  ask.Body = proto::encode(proto::ProbeAsk{.Peer = probed, .Addrs = target.addrs,
                                           .Port = target.port, .Cert = target.cert, .Token = token});
  if (Error err = co_await send_(prober, ask)) {
    log::warn("neighbour probe not asked", {{"machine", prober}, {"err", err}});
    co_return;
  }
  asked_[token] = Asked{prober, probed, timing::now()};
}

void NeighbourProbes::result(const std::string& machine, const proto::Msg& msg) {
  expire();
  auto body = proto::decodeProbeResult(msg.Body);
  if (!body) return;
  auto it = asked_.find(body->Token);
  // Only the computer that was probed can tell; a token is good once.
  if (it == asked_.end() || it->second.probed != machine) return;
  // Recorded before the erase, as record reads the entry by reference.
  record(it->second, body->OK);
  asked_.erase(it);
}

std::optional<bool> NeighbourProbes::reaches(const std::string& prober, const std::string& probed) {
  expire();
  auto it = verdicts_.find({prober, probed});
  if (it == verdicts_.end()) return std::nullopt;
  return it->second;
}

void NeighbourProbes::expire() {
  const auto now = timing::now();
  for (auto it = asked_.begin(); it != asked_.end();) {
    // An age of exactly 45 s is already too old: such a probe is recorded as failed, and a later
    // answer finds no entry.
    if (now - it->second.at < kAnswerWithin) {
      ++it;
      continue;
    }
    record(it->second, false);
    it = asked_.erase(it);
  }
}

void NeighbourProbes::record(const Asked& probe, bool ok) {
  verdicts_[{probe.prober, probe.probed}] = ok;
  log::info("neighbour probe", {{"prober", probe.prober}, {"probed", probe.probed}, {"ok", ok}});
}

}  // namespace dorv::server
