#include "agent/relays/relays.h"

#include <algorithm>
#include <utility>

#include "agent/relays/relay_offer.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/strings.h"
#include "relay/probe.h"

namespace dorv::agent {

namespace {

using std::chrono::minutes;
using std::chrono::seconds;
constexpr auto kFirstRound = seconds(3);
constexpr auto kRoundEvery = minutes(10);

// Order counts, so the same relays rearranged are a change. A new ticket alone is one too, because
// dialRelay needs the current one.
bool sameRelays(const std::vector<proto::Relay>& a, const std::vector<proto::Relay>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
    return x.Name == y.Name && x.URL == y.URL && x.Ticket == y.Ticket;
  });
}

}  // namespace

Relays::Relays(Agent& agent) : agent_(agent), prober_(relay::probe) {}

void Relays::connected(Context connection, TaskGroup& tasks) {
  tasks.spawn("relay RTT loop", rttLoop(std::move(connection)));
}

Task<void> Relays::addToHello(proto::Msg& hello) {
  if (auto rtt = rttCopy()) hello.Info->RTT = std::move(*rtt);
  co_return;
}

Task<void> Relays::welcome(const proto::Msg& message, const AccountSettings&) {
  setRelays(message.Relays);
  co_return;
}

void Relays::setRelays(const std::vector<proto::Relay>& offered) {
  std::vector<proto::Relay> kept;
  std::copy_if(offered.begin(), offered.end(), std::back_inserter(kept), usableRelay);
  std::lock_guard lock(mu);
  if (sameRelays(relays, kept)) return;
  relays = std::move(kept);
  // A wake-up already pending covers this change too.
  if (waiting) {
    waiting->cancel();
    waiting.reset();
  } else {
    kickPending = true;
  }
}

bool Relays::takeRelayKick() {
  std::lock_guard lock(mu);
  return std::exchange(kickPending, false);
}

std::vector<proto::Relay> Relays::relayList() const {
  std::lock_guard lock(mu);
  return relays;
}

std::optional<relay::RttMap> Relays::rttCopy() const { return relayRTT.rttCopy(); }

Task<void> Relays::rttLoop(Context ctx) {
  std::optional<timing::TimePoint> firstRound = timing::now() + timing::scaled(kFirstRound);
  while (!ctx.done()) {
    // The period counts from the end of the previous round.
    auto wake = timing::now() + timing::scaled(kRoundEvery);
    // The first wait lasts min(600 s, 3 s) = 3 s. Any round, even one started by a kick, clears
    // firstRound, and later waits use the full period.
    if (firstRound) wake = std::min(wake, *firstRound);
    Context until = ctx.withDeadline(wake);
    {
      std::lock_guard lock(mu);
      // Taking the kick and publishing the wait happen under one lock; a change arriving between
      // them would otherwise wake nobody.
      if (std::exchange(kickPending, false)) {
        until.cancel();
      } else {
        waiting = until;
      }
    }
    co_await waitDone(until);
    {
      std::lock_guard lock(mu);
      // A wait that ran out is still published here. Left in place, it would swallow a change made
      // during the measurement.
      waiting.reset();
    }
    if (ctx.done()) co_return;
    firstRound.reset();
    co_await measureRtt(ctx);
  }
}

Task<void> Relays::measureRtt(Context ctx) {
  // Works on a copy, so setRelays is not blocked while the probes run one after another.
  const auto list = relayList();
  // With no relays nothing is probed, and the table keeps its last values.
  if (list.empty()) co_return;
  relay::RttMap fresh;
  fresh[std::string(kMainName)] = co_await prober_(ctx, agent_.server() + "/healthz");
  for (const auto& r : list) {
    fresh[r.Name] = co_await prober_(ctx, std::string(trimRight(r.URL, '/')) + "/v1/relay/ping");
  }
  // Probes cut short by the end of the connection measured nothing.
  if (ctx.done()) co_return;
  // Unchanged times send no hello.
  if (!relayRTT.replaceIfChanged(fresh)) co_return;
  log::info("relay RTT", {{"ms", relay::rttText(fresh)}});
  co_await agent_.hello();
}

}  // namespace dorv::agent
