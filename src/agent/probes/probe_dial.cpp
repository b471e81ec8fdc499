#include "agent/probes/probe_dial.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>

#include <array>

#include "agent/lan/certificate.h"
#include "agent/lan/hello_line.h"
#include "base/clock.h"
#include "net/tls_stream.h"

namespace dorv::agent::probes {

namespace {

using namespace std::chrono_literals;
using Outcomes = asio::experimental::channel<void(boost::system::error_code, bool)>;

constexpr auto kDialLimit = 4s;
constexpr std::string_view kProbeWord = "DORV-PROBE1";

Task<void> attempt(Context ctx, std::shared_ptr<Outcomes> out, std::string host, ProbeTarget target) {
  const bool ok = co_await probeOne(ctx, std::move(host), std::move(target));
  out->try_send(boost::system::error_code(), ok);
}

}  // namespace

Task<bool> probeOne(Context ctx, std::string host, ProbeTarget target) {
  auto tcp = co_await net::dialTcp(ctx, host, std::to_string(target.port));
  if (!tcp) co_return false;
  net::TlsOptions pin{.verifyPeer = lan::pinned(target.cert), .tls13Only = true};
  auto tls = co_await net::tlsClient(ctx, std::move(*tcp), host, pin);
  if (!tls) co_return false;
  auto& conn = **tls;
  conn.setDeadline(ctx.deadline());
  const std::string hello = std::string(kProbeWord) + " " + target.token + "\n";
  const ByteView helloBytes = asBytes(hello);
  Error failed = co_await conn.write(helloBytes);
  std::array<uint8_t, 3> answer{};
  if (!failed) {
    std::span<uint8_t> answerBytes(answer);
    failed = co_await net::readFull(conn, answerBytes);
  }
  conn.close();
  co_return !failed && asText(answer) == lan::kAccepted;
}

Task<bool> probeDial(Context ctx, ProbeTarget target, TaskGroup& tasks) {
  auto dialCtx = ctx.withDeadline(timing::now() + kDialLimit);
  auto out = std::make_shared<Outcomes>(co_await asio::this_coro::executor, kMaxProbeAttempts);
  size_t started = 0;
  for (const std::string& offered : target.addrs) {
    if (started == kMaxProbeAttempts) break;
    boost::system::error_code bad;
    auto ip = asio::ip::make_address(offered, bad);
    if (bad) continue;
    tasks.spawn("probe attempt", attempt(dialCtx, out, ip.to_string(), target));
    ++started;
  }
  using namespace asio::experimental::awaitable_operators;
  bool reached = false;
  for (size_t heard = 0; heard < started && !reached; ++heard) {
    auto woke = co_await (out->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                          waitDone(dialCtx));
    if (woke.index() == 1) break;
    reached = std::get<1>(std::get<0>(woke));
  }
  dialCtx.cancel();
  co_return reached;
}

}  // namespace dorv::agent::probes
