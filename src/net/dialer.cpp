/*
 * Opens the stream for a URL in up to three steps: TCP to the target or its proxy, a CONNECT
 * tunnel if there is a proxy, and TLS if the URL is secure. The step limit applies to TCP and TLS
 * separately, each with its full time, while the tunnel is bound by the caller's context alone.
 */
#include "net/dialer.h"

#include "base/strings.h"
#include "base/with_context.h"
#include "net/proxy.h"

namespace dorv::net {

namespace {
constexpr size_t kMaxProxyAnswer = 8 * 1024;
}  // namespace

Task<Error> connectTunnel(Stream& proxy, const std::string& authority) {
  std::string ask = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
  if (Error err = co_await proxy.write(asBytes(ask))) co_return Error::wrap("proxy", err);
  // Byte by byte, so nothing that follows the answer (the tunnelled peer) is consumed here.
  std::string answer;
  // The ending is tested before the size, so an answer of exactly 8192 bytes still passes.
  while (!endsWith(answer, "\r\n\r\n")) {
    if (answer.size() >= kMaxProxyAnswer) co_return Error::make("proxy: answer too long");
    uint8_t byte = 0;
    auto n = co_await proxy.readSome(std::span<uint8_t>(&byte, 1));
    if (!n) co_return Error::wrap("proxy", n.error());
    answer += static_cast<char>(byte);
  }
  std::string_view status = std::string_view(answer).substr(0, answer.find("\r\n"));
  auto parts = split(status, ' ');
  if (parts.size() < 2 || !startsWith(parts[0], "HTTP/1.")) {
    co_return Error::make("proxy: malformed answer " + quote(status));
  }
  // Drops the version and keeps the rest: "HTTP/1.1 407 Denied" becomes "proxy: 407 Denied".
  if (parts[1] != "200") co_return Error::make("proxy: " + std::string(status.substr(parts[0].size() + 1)));
  co_return Error();
}

namespace {
// Hands the result out through `out`, as the task itself returns nothing. `authority` is taken by
// value because dialUrl passes a temporary.
Task<void> tunnelThrough(Stream& proxy, std::string authority, Error& out) {
  out = co_await connectTunnel(proxy, authority);
}

// A step of dialing under its own limit, besides the caller's context.
Context stepContext(const Context& ctx, std::optional<timing::Duration> limit) {
  // Even without a limit the step gets a context of its own, so it can be cancelled without ending
  // the caller's.
  return limit ? ctx.withTimeout(*limit) : ctx.withCancel();
}

// The step ended by its own limit, not with the caller's context.
bool stepTimedOut(const Context& step, const Context& ctx) { return step.done() && !ctx.done(); }

Task<Result<std::unique_ptr<TlsStream>>> handshakeWithin(Context ctx, std::unique_ptr<TcpStream> tcp,
                                                         std::string host, TlsOptions tls,
                                                         std::optional<timing::Duration> limit) {
  Context step = stepContext(ctx, limit);
  auto shaken = co_await tlsClient(step, std::move(tcp), std::move(host), std::move(tls));
  // Must be worked out before step.cancel(): afterwards the step counts as done, and a refused
  // handshake would be reported as a timeout.
  const bool timedOut = !shaken && stepTimedOut(step, ctx);
  step.cancel();
  if (timedOut) co_return Error::withCause("TLS handshake timeout", kTimeout);
  co_return shaken;
}
}  // namespace

Task<Result<std::unique_ptr<TcpStream>>> dialTcpWithin(Context ctx, std::string host, uint16_t port,
                                                       std::optional<timing::Duration> limit) {
  Context step = stepContext(ctx, limit);
  std::string service = std::to_string(port);
  auto tcp = co_await dialTcp(step, host, service);
  // Taken before the cancel for the same reason as in handshakeWithin.
  const bool timedOut = !tcp && stepTimedOut(step, ctx);
  step.cancel();
  if (timedOut) co_return Error::withCause(fmt::format("dial tcp {}:{}: i/o timeout", host, port), kTimeout);
  co_return tcp;
}

// `url` is a reference used after suspensions, so the caller must keep it alive until the task
// ends.
Task<Result<std::unique_ptr<Stream>>> dialUrl(Context ctx, const Url& url, TlsOptions tls,
                                              std::optional<timing::Duration> stepLimit) {
  auto proxy = proxyFor(url, ProxyEnv::fromEnvironment());
  if (!proxy) co_return proxy.error();
  const Url& hop = proxy->has_value() ? **proxy : url;
  std::string hopHost = hop.host;
  auto tcp = co_await dialTcpWithin(ctx, hopHost, hop.portOrDefault(), stepLimit);
  if (!tcp) co_return tcp.error();
  if (proxy->has_value()) {
    Error err;
    // Two errors can come back: `ended` from withContext itself, and `err` from the exchange with
    // the proxy.
    if (Error ended = co_await withContext(ctx, tunnelThrough(**tcp, url.hostPort(), err))) {
      co_return ended;
    }
    if (err) co_return err;
  }
  if (!url.secure()) co_return std::unique_ptr<Stream>(std::move(*tcp));
  // The name given to TLS is the target's even behind a proxy, since the tunnel's far end is the
  // target.
  std::string host = url.host;
  auto tlsStream = co_await handshakeWithin(ctx, std::move(*tcp), host, std::move(tls), stepLimit);
  if (!tlsStream) co_return tlsStream.error();
  co_return std::unique_ptr<Stream>(std::move(*tlsStream));
}

}  // namespace dorv::net
