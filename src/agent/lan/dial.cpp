#include "agent/lan/dial.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <deque>

#include "agent/lan/certificate.h"
#include "agent/lan/hello_line.h"
#include "base/log.h"
#include "net/bound_stream.h"
#include "net/tls_stream.h"

namespace dorv::agent::lan {

namespace {

using namespace std::chrono_literals;
using Signal = asio::experimental::channel<void(boost::system::error_code)>;

constexpr auto kDialLimit = 2s;
// How long the collector goes on waiting for a better address after the first success.
constexpr auto kGrace = 150ms;

struct Candidate {
  std::unique_ptr<net::Stream> conn;
  timing::Duration rtt{};
  timing::Duration setup{};
  bool vpn = false;
  std::string addr;
  Error err;
};

// Results posted by the attempts, shared with the collector and then the drain.
struct Outcomes {
  // The channel has room for one token from each of the at most kMaxAttempts attempts, so posting
  // succeeds even while nobody is receiving.
  explicit Outcomes(asio::any_io_executor ex) : posted(std::move(ex), kMaxAttempts) {}
  std::deque<Candidate> ready;
  Signal posted;  // one token per result
};

Task<void> attempt(Context ctx, std::shared_ptr<Outcomes> out, std::string host,
                   std::string session, proto::Lan lan, bool vpn) {
  const auto started = timing::now();
  auto connected = co_await lanConnect(ctx, host, session, lan);
  Candidate c{.vpn = vpn, .addr = addressText(host, lan.Port)};
  if (connected) {
    c.conn = std::move(connected->conn);
    c.rtt = connected->rtt;
    // Setup time spans TCP, TLS and hello. It is held at or above `rtt`, which lanConnect may have
    // rounded up.
    c.setup = std::max<timing::Duration>(timing::now() - started, c.rtt);
  } else {
    c.err = connected.error();
  }
  // The result goes in before the signal, so a receiver woken by the token finds it.
  out->ready.push_back(std::move(c));
  out->posted.try_send(boost::system::error_code());
}

// `left` counts results, not tokens: some tokens may belong to results the collector has already
// taken, so a wake with an empty queue just leads to another wait.
Task<void> drain(std::shared_ptr<Outcomes> out, size_t left) {
  while (left > 0) {
    while (!out->ready.empty()) {
      if (out->ready.front().conn) out->ready.front().conn->close();
      out->ready.pop_front();
      --left;
    }
    if (left > 0) (void)co_await out->posted.async_receive(asio::as_tuple(asio::use_awaitable));
  }
}

// A newcomer beats the best so far when it avoids a VPN the best uses, or when both agree on
// that and its TCP connect was strictly quicker.
bool better(const Candidate& newcomer, const Candidate& best) {
  // A plain path at 40 ms beats a VPN path at 2 ms. On equal times the earlier arrival stays.
  if (newcomer.vpn != best.vpn) return !newcomer.vpn;
  return newcomer.rtt < best.rtt;
}

int64_t micros(timing::Duration d) {
  return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
}

}  // namespace

std::string addressText(const std::string& host, int port) {
  bool v6 = host.find(':') != std::string::npos;
  // An IPv6 address needs brackets to keep its colons apart from the port: "fe80::1" with port
  // 5000 becomes "[fe80::1]:5000".
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

Task<Result<Connected>> lanConnect(Context ctx, std::string host, std::string session,
                                   proto::Lan lan) {
  const std::string address = addressText(host, lan.Port);
  const auto started = timing::now();
  const std::string port = std::to_string(lan.Port);
  auto tcp = co_await net::dialTcp(ctx, host, port);
  if (!tcp) co_return tcp.error();
  // At least one microsecond, so a successful connect does not report a time of zero.
  const auto rtt = std::max<timing::Duration>(timing::now() - started, 1us);
  // The pin is applied before the hello is written, because the hello carries the session key; a
  // failed handshake returns without sending it.
  net::TlsOptions pin{.verifyPeer = pinned(lan.Cert), .tls13Only = true};
  auto tls = co_await net::tlsClient(ctx, std::move(*tcp), host, pin);
  if (!tls) co_return tls.error();
  std::unique_ptr<net::Stream> conn = std::move(*tls);
  conn->setDeadline(ctx.deadline());
  const std::string hello = sessionHelloLine(session, lan.Key);
  const ByteView helloBytes = asBytes(hello);
  Error failed = co_await conn->write(helloBytes);
  // Exactly three bytes are read, leaving whatever follows in the stream for the session.
  std::array<uint8_t, 3> answer{};
  if (!failed) {
    std::span<uint8_t> answerBytes(answer);
    failed = co_await net::readFull(*conn, answerBytes);
  }
  if (failed || asText(answer) != kAccepted) {
    conn->close();
    co_return Error::make(address + " refused the key");
  }
  // The dial deadline covered the hello exchange; left in place it would cut off the session that
  // now uses the connection.
  conn->setDeadline(std::nullopt);
  co_return Connected{std::move(conn), rtt};
}

Task<LanDialed> lanDial(Context ctx, std::string session, proto::Lan lan, RouteTest viaVpn,
                        TaskGroup& tasks) {
  if (lan.Key.empty()) co_return LanDialed{.reason = lan.Err};
  if (lan.Port < 1 || lan.Port > 65535 || lan.Cert.empty()) {
    co_return LanDialed{.reason = "LAN: bad listener info"};
  }
  auto dialCtx = ctx.withDeadline(timing::now() + kDialLimit);
  auto executor = co_await asio::this_coro::executor;
  auto out = std::make_shared<Outcomes>(executor);
  size_t started = 0;
  std::vector<std::string> silent;  // tried and not heard from
  for (const std::string& offered : lan.Addrs) {
    boost::system::error_code bad;
    auto ip = asio::ip::make_address(offered, bad);
    if (bad) continue;
    if (started == kMaxAttempts) break;
    const std::string host = ip.to_string();
    tasks.spawn("LAN dial", attempt(dialCtx, out, host, session, lan, viaVpn(host)));
    silent.push_back(addressText(host, lan.Port));
    ++started;
  }
  if (started == 0) co_return LanDialed{.reason = "LAN: no address"};

  using namespace asio::experimental::awaitable_operators;
  std::optional<Candidate> best;
  Error firstFailure;
  Context grace = dialCtx;
  size_t collected = 0;
  while (collected < started) {
    if (out->ready.empty()) {
      Context until = grace;
      auto woke = co_await (out->posted.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                            waitDone(until));
      if (woke.index() == 1) break;
      continue;
    }
    Candidate c = std::move(out->ready.front());
    out->ready.pop_front();
    ++collected;
    // An attempt ended by the dial's own limit had no answer in time: it stays silent.
    const bool cutByTheLimit = !c.conn && dialCtx.done();
    if (!cutByTheLimit) silent.erase(std::find(silent.begin(), silent.end(), c.addr));
    if (!c.conn) {
      if (!firstFailure && !cutByTheLimit) firstFailure = c.err;
      continue;
    }
    if (!best) {
      grace = dialCtx.withDeadline(timing::now() + kGrace);
      best = std::move(c);
    } else if (better(c, *best)) {
      best->conn->close();
      best = std::move(c);
    } else {
      c.conn->close();
    }
  }
  if (collected < started) tasks.spawn("LAN dial drain", drain(out, started - collected));
  dialCtx.cancel();
  if (!best && firstFailure) co_return LanDialed{.reason = "LAN: " + firstFailure.message()};
  if (!best) co_return LanDialed{.reason = fmt::format("LAN: no answer within {} s from {}",
                                                          std::chrono::duration_cast<std::chrono::seconds>(kDialLimit).count(),
                                                          fmt::join(silent, ", "))};
  log::info("LAN direct address", {{"session", session},
                                   {"addr", best->addr},
                                   {"rtt", best->rtt},
                                   {"vpn", best->vpn},
                                   {"tried", static_cast<int64_t>(started)}});
  co_return LanDialed{
      // Whoever dialled may stop needing it while nobody reads or writes it.
      .conn = net::closedWith(ctx, executor, std::move(best->conn)),
      .rttMicros = micros(best->rtt),
      .setupMillis = std::chrono::duration_cast<std::chrono::milliseconds>(best->setup).count(),
  };
}

}  // namespace dorv::agent::lan
