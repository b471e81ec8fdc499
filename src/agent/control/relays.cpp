// Relays and session streams: the relay list from "welcome", the round-trip measurement the
// server uses to pick a relay, and the WebSocket streams that carry a session.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>

#include "agent/control/agent.h"
#include "agent/control/errors.h"
#include "agent/control/ws_url.h"
#include "base/crypto.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/url.h"
#include "net/net_conn.h"
#include "proto/catalogue.h"

namespace dorv::agent {

// Returned by importRelay when the first byte from the relay is not kRelayAck.
const Error kBadRelayAck = Error::make("bad relay ack");

namespace {

using std::chrono::minutes;
using std::chrono::seconds;
constexpr auto kFirstRound = seconds(3);
constexpr auto kRoundEvery = minutes(10);
constexpr auto kRelayDialLimit = seconds(5);
constexpr auto kAckWait = seconds(20);
constexpr uint8_t kRelayAck = 1;
// "main" names the coordination server in the round-trip map, so no relay may take it.
constexpr std::string_view kMainName = "main";

bool usable(const proto::Relay& r) {
  if (r.Name.empty() || r.Name == kMainName) return false;
  auto url = parseUrl(r.URL);
  return url && url->scheme == "https" && !url->host.empty();
}

// Order and length count, and so does the ticket: a renewed ticket alone makes the lists differ
// and starts a new measurement.
bool sameRelays(const std::vector<proto::Relay>& a, const std::vector<proto::Relay>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
    return x.Name == y.Name && x.URL == y.URL && x.Ticket == y.Ticket;
  });
}

}  // namespace

void Agent::setRelays(const std::vector<proto::Relay>& offered) {
  std::vector<proto::Relay> kept;
  std::copy_if(offered.begin(), offered.end(), std::back_inserter(kept), usable);
  bool changed;
  {
    std::lock_guard lock(mu);
    // Compared and replaced under one lock, and before the move empties the new list.
    changed = !sameRelays(relays, kept);
    relays = std::move(kept);
  }
  // A wake-up already pending covers this change too.
  if (changed) relayKick.try_send(boost::system::error_code());
}

// Returns a copy, so callers can go through it across a co_await without holding the lock.
std::vector<proto::Relay> Agent::relayList() const {
  std::lock_guard lock(mu);
  return relays;
}

std::optional<relay::RttMap> Agent::rttCopy() const { return relayRTT.rttCopy(); }

// Measures once per wake-up until ctx ends; the wake-up is the timer, a kick from setRelays or the
// end of the context, whichever comes first.
Task<void> Agent::rttLoop(Context ctx) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::optional<timing::Clock::time_point> firstRound = timing::Clock::now() + timing::scaled(kFirstRound);
  while (!ctx.done()) {
    // The period counts from the end of the previous round.
    auto wake = timing::Clock::now() + timing::scaled(kRoundEvery);
    // Before the first round the earlier time wins, 3 seconds against 10 minutes; later rounds
    // have only the 10 minutes.
    if (firstRound) wake = std::min(wake, *firstRound);
    timer.expires_at(wake);
    auto done = ctx;
    auto woke = co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                          relayKick.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                          waitDone(std::move(done)));
    // Index 2 is the third operand, waitDone.
    if (woke.index() == 2 || ctx.done()) co_return;
    // An early kick counts as the first round too, so the short delay is not used again.
    firstRound.reset();
    co_await measureRtt(ctx);
  }
}

// Probes run one after another, the coordination server first, so a round takes the sum of their
// times.
Task<void> Agent::measureRtt(Context ctx) {
  const auto list = relayList();
  // With no relay to choose from, nothing is measured and the earlier map stays.
  if (list.empty()) co_return;
  relay::RttMap fresh;
  fresh[std::string(kMainName)] = co_await prober_(ctx, server() + "/healthz");
  for (const auto& r : list) {
    fresh[r.Name] = co_await prober_(ctx, std::string(trimRight(r.URL, '/')) + "/v1/relay/ping");
  }
  // Probes cut short by the end of the session measured nothing.
  if (ctx.done()) co_return;
  // When the map was not replaced, the round ends here without a log or another hello.
  if (!relayRTT.replaceIfChanged(fresh)) co_return;
  log::info("relay RTT", {{"ms", relay::rttText(fresh)}});
  co_await hello();
}

// Goes through dial, so unlike dialRelay it presents the machine token; the stream takes over the
// socket and runs under ctx.
Task<Result<std::unique_ptr<net::Stream>>> Agent::serverStream(
    Context ctx, std::map<std::string, std::string> query) {
  auto ws = co_await dial(ctx, server(), "/v1/stream", std::move(query));
  if (!ws) co_return ws.error();
  auto executor = co_await asio::this_coro::executor;
  co_return net::NetConn(executor, ctx, std::move(*ws));
}

Task<Result<std::unique_ptr<net::Stream>>> Agent::dialRelay(Context ctx, proto::Relay relay,
                                                            std::string streamId) {
  std::map<std::string, std::string> query{{"ticket", relay.Ticket}};
  if (!streamId.empty()) query["stream"] = std::move(streamId);
  // The ticket is the credential: no Authorization header.
  auto dialCtx = ctx.withTimeout(kRelayDialLimit);
  // Named arguments: g++ 12 destroys some temporaries of a co_await expression twice.
  std::string url = wsURL(relay.URL, "/v1/relay", query);
  net::WsDialOptions options;
  auto dialed = co_await dialer_(dialCtx, std::move(url), std::move(options));
  // Only the dial is limited to five seconds. The stream below gets the caller's ctx, so ending
  // dialCtx does not end it.
  dialCtx.cancel();
  // A dial that gave neither socket nor error still has to return an error, since the caller tests
  // only the result.
  if (!dialed.ws) co_return dialed.err ? dialed.err : Error::make("websocket: dial failed");
  auto executor = co_await asio::this_coro::executor;
  co_return net::NetConn(executor, ctx, std::shared_ptr<net::WebSocket>(std::move(dialed.ws)));
}

// Opens the relay side first, then announces the stream id to the server, then waits for the
// relay's one-byte acknowledgement. The caller gets the stream with that byte already consumed.
Task<Result<std::unique_ptr<net::Stream>>> Agent::importRelay(Context ctx, std::string session,
                                                              int64_t gen, proto::Relay relay) {
  // The same id goes into the relay's query and the want message, which ties the two together.
  const std::string streamId = randomHex(16);
  auto stream = co_await dialRelay(ctx, std::move(relay), streamId);
  if (!stream) co_return stream.error();
  net::Stream& s = **stream;

  proto::Msg want;
  want.Type = proto::type::kStreamWant;
  want.Session = std::move(session);
  want.Stream = streamId;
  want.Gen = gen;
  // send drops the message when no control channel is up; the wait below then ends at its
  // deadline.
  co_await send(std::move(want));

  // Without a deadline, an acknowledgement that never comes could hold this coroutine for as long
  // as ctx lives.
  s.setReadDeadline(timing::Clock::now() + timing::scaled(kAckWait));
  uint8_t ack = 0;
  if (Error err = co_await net::readFull(s, std::span<uint8_t>(&ack, 1))) {
    s.close();
    co_return err;
  }
  if (ack != kRelayAck) {
    s.close();
    co_return kBadRelayAck;
  }
  // The deadline is an absolute time, so leaving it set would make the session's later reads fail
  // once it passed.
  s.setReadDeadline(std::nullopt);
  co_return std::move(*stream);
}

}  // namespace dorv::agent
