// The WebSocket streams that carry a session: through the coordination server, or through a
// relay with the importer's claim and the relay's acknowledgement.

#include <boost/asio/this_coro.hpp>

#include "agent/relays/relays.h"
#include "agent/control/ws_url.h"
#include "base/clock.h"
#include "base/crypto.h"
#include "net/net_conn.h"
#include "proto/catalogue.h"

namespace dorv::agent {

const Error kBadRelayAck = Error::make("bad relay ack");

namespace {
using std::chrono::seconds;
constexpr auto kRelayDialLimit = seconds(5);
constexpr auto kAckWait = seconds(20);
constexpr uint8_t kRelayAck = 1;
}  // namespace

Task<Result<std::unique_ptr<net::Stream>>> Relays::serverStream(
    Context ctx, std::map<std::string, std::string> query) {
  auto ws = co_await agent_.dial(ctx, agent_.server(), "/v1/stream", std::move(query));
  if (!ws) co_return ws.error();
  auto executor = co_await asio::this_coro::executor;
  co_return net::NetConn(executor, ctx, std::move(*ws));
}

// Uses two contexts: dialCtx limits only the dial, while the finished stream is bound to `ctx`.
// Binding the stream to dialCtx would end it with the cancel below or after 5 s.
Task<Result<std::unique_ptr<net::Stream>>> Relays::dialRelay(Context ctx, proto::Relay relay,
                                                             std::string streamId) {
  std::map<std::string, std::string> query{{"ticket", relay.Ticket}};
  if (!streamId.empty()) query["stream"] = std::move(streamId);
  // The ticket is the credential: no Authorization header.
  auto dialCtx = ctx.withTimeout(kRelayDialLimit);
  // Named arguments: g++ 12 destroys some temporaries of a co_await expression twice.
  std::string url = wsURL(relay.URL, "/v1/relay", query);
  net::WsDialOptions options;
  auto dialed = co_await agent_.dialPlain(dialCtx, std::move(url), std::move(options));
  dialCtx.cancel();
  // A missing socket may come without an error; the substitute text keeps the caller from
  // receiving an empty one.
  if (!dialed.ws) co_return dialed.err ? dialed.err : Error::make("websocket: dial failed");
  auto executor = co_await asio::this_coro::executor;
  co_return net::NetConn(executor, ctx, std::shared_ptr<net::WebSocket>(std::move(dialed.ws)));
}

// Dials the relay, announces the stream to the server, then waits for a single acknowledgement
// byte. The stream is handed out only after that byte arrived, so the caller's first read starts
// with session data.
Task<Result<std::unique_ptr<net::Stream>>> Relays::importRelay(Context ctx, std::string session,
                                                               int64_t gen, proto::Relay relay) {
  // The same id goes to the relay in the URL and to the server in "stream.want", which ties the
  // two together.
  const std::string streamId = randomHex(16);
  auto stream = co_await dialRelay(ctx, std::move(relay), streamId);
  if (!stream) co_return stream.error();
  net::Stream& s = **stream;

  proto::Msg want;
  want.Type = proto::type::kStreamWant;
  want.Session = std::move(session);
  want.Stream = streamId;
  want.Gen = gen;
  // Sent only once the dial succeeded, so a relay that cannot be reached leaves no claim behind.
  co_await agent_.send(std::move(want));

  // Without this limit a relay that accepts the connection but stays silent would hold the import
  // until `ctx` ends.
  s.setReadDeadline(timing::now() + timing::scaled(kAckWait));
  uint8_t ack = 0;
  if (Error err = co_await net::readFull(s, std::span<uint8_t>(&ack, 1))) {
    s.close();
    co_return err;
  }
  if (ack != kRelayAck) {
    s.close();
    co_return kBadRelayAck;
  }
  // The deadline is a fixed point in time; if kept, it would break session reads once the 20 s
  // were over.
  s.setReadDeadline(std::nullopt);
  co_return std::move(*stream);
}

}  // namespace dorv::agent
