#pragma once

// Relays and session streams: the relay list from "welcome", the round-trip measurement the
// server uses to pick a relay (carried in the hello), and the WebSocket streams that carry a
// session through a relay or through the coordination server.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/control/agent.h"
#include "net/stream.h"
#include "relay/rtt_table.h"

namespace dorv::agent {

// A relay answered the importer's claim with something other than its acknowledgement.
extern const Error kBadRelayAck;  // "bad relay ack"

// Measures the round trip to a URL in milliseconds (0: unreachable); relay::probe unless a
// test replaces it.
using Prober = std::function<Task<int64_t>(Context, std::string url)>;

class Relays final : public Subsystem {
 public:
  explicit Relays(Agent& agent);

  void connected(Context connection, TaskGroup& tasks) override;
  Task<void> addToHello(proto::Msg& hello) override;
  Task<void> welcome(const proto::Msg& message, const AccountSettings& settings) override;

  // Keeps the usable relays of an offer; a changed list wakes the RTT loop.
  void setRelays(const std::vector<proto::Relay>& offered);
  std::vector<proto::Relay> relayList() const;
  std::optional<relay::RttMap> rttCopy() const;
  // Measures at start (after 3 s), every 10 minutes and when the relay list changed, until
  // `ctx` ends.
  Task<void> rttLoop(Context ctx);

  // A session stream through the coordination server; lives as long as `ctx`.
  Task<Result<std::unique_ptr<net::Stream>>> serverStream(Context ctx,
                                                          std::map<std::string, std::string> query);
  // A stream through a relay; `streamId` is empty on the exporting side.
  Task<Result<std::unique_ptr<net::Stream>>> dialRelay(Context ctx, proto::Relay relay,
                                                       std::string streamId);
  // The importer's relay stream, claimed with "stream.want" and acknowledged by the relay.
  Task<Result<std::unique_ptr<net::Stream>>> importRelay(Context ctx, std::string session,
                                                         int64_t gen, proto::Relay relay);

  // Test seams.
  void setProber(Prober prober) { prober_ = std::move(prober); }
  // Consumes a pending RTT wake-up; true when there was one.
  bool takeRelayKick();

 private:
  Task<void> measureRtt(Context ctx);

  Agent& agent_;
  Prober prober_;
  mutable std::mutex mu;
  std::vector<proto::Relay> relays;  // (lock) the usable relays of the last "welcome"
  relay::RelayRtt relayRTT;          // replaced whole, never edited
  // The RTT loop's wake-up, room for one: the wait in progress is ended, or one is kept for
  // the next. A context, not a channel: a kick must not reach a wait that was already given up.
  std::optional<Context> waiting;  // (lock)
  bool kickPending = false;        // (lock)
};

}  // namespace dorv::agent
