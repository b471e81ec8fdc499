/*
 * Accepts sockets in one loop and gives each admitted one its own task, which runs TLS, reads a
 * hello line and then answers a probe or hands the stream to the named export. An admission slot
 * is held from accept until authentication ends, so sessions being served do not use up slots.
 * start must be called before stopped(), because it replaces the context that stopped() returns.
 * The owner must hold the listener until the accept loop has ended, as the loop keeps only a weak
 * reference.
 */
#include "agent/lan/listener.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>

#include "agent/lan/hello_line.h"
#include "base/clock.h"
#include "base/log.h"
#include "net/tls_stream.h"

namespace dorv::agent::lan {

const Error kNoSuchSession = Error::make("no such session or wrong key");
const Error kUnknownProbe = Error::make("unknown probe token");
const Error kTooManyFromHost = Error::make("too many connections from one host");

namespace {

constexpr auto kAuthLimit = std::chrono::seconds(5);

using tcp = asio::ip::tcp;

std::string hostOf(const tcp::endpoint& ep) { return ep.address().to_string(); }

std::string hostPortOf(const tcp::endpoint& ep) {
  auto a = ep.address();
  // An IPv6 address gets brackets to keep its colons apart from the port's: ::1 with port 3242
  // becomes [::1]:3242.
  return (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" + std::to_string(ep.port());
}

Result<tcp::acceptor> listenOn(asio::any_io_executor executor, const tcp::endpoint& ep) {
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.open(ep.protocol(), ec);
  // This has to be set before bind; it lets the IPv6 socket take IPv4 connections as well.
  if (!ec && ep.address().is_v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
#ifndef _WIN32
  // On Windows this option would let another program take the port over.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  // Each step above is skipped once ec is set, so this reports the first failure. The system code
  // is kept for the isSys checks in listenAt and listenProblem.
  if (ec) return Error::make("listen tcp :" + std::to_string(ep.port()) + ": " + ec.message(), ec.value());
  return acceptor;
}

// Closes `conn` on the current executor once `ctx` ends.
Context::Subscription closeWhenDone(const Context& ctx, const std::shared_ptr<net::Stream>& conn,
                                    asio::any_io_executor executor) {
  // A weak pointer keeps the subscription from holding the connection open after its users have
  // dropped it.
  std::weak_ptr<net::Stream> weak = conn;
  return ctx.onDone([executor, weak] {
    asio::post(executor, [weak] {
      if (auto live = weak.lock()) live->close();
    });
  });
}

Result<tcp::acceptor> listenAt(asio::any_io_executor executor, const std::string& host,
                               uint16_t port) {
  if (!host.empty()) {
    boost::system::error_code ec;
    auto address = asio::ip::make_address(host, ec);
    if (ec) return Error::make("listen: bad address " + host);
    return listenOn(executor, tcp::endpoint(address, port));
  }
  // Both families on one socket; a host without IPv6 listens on IPv4 alone.
  auto both = listenOn(executor, tcp::endpoint(tcp::v6(), port));
  // A busy port is returned as it is; a retry on IPv4 alone could succeed and hide the clash.
  if (both || both.error().isSys(asio::error::address_in_use)) return both;
  return listenOn(executor, tcp::endpoint(tcp::v4(), port));
}

}  // namespace

std::string listenProblem(const Error& err, uint16_t port) {
  if (err.isSys(asio::error::address_in_use) || err.isSys(10048)) {
    return "port " + std::to_string(port) + " busy";
  }
  return "listen: " + err.message();
}

Listener::Listener(tcp::acceptor acceptor, std::shared_ptr<asio::ssl::context> tls,
                   ListenerHooks hooks, Refusals& refusals)
    : acceptor_(std::move(acceptor)),
      tls_(std::move(tls)),
      hooks_(std::move(hooks)),
      refusals_(refusals) {}

Result<std::shared_ptr<Listener>> Listener::open(asio::any_io_executor executor,
                                                 const std::string& host, uint16_t port,
                                                 std::shared_ptr<asio::ssl::context> tls,
                                                 ListenerHooks hooks, Refusals& refusals) {
  auto acceptor = listenAt(executor, host, port);
  if (!acceptor) return acceptor.error();
  return std::make_shared<Listener>(std::move(*acceptor), std::move(tls), std::move(hooks),
                                    refusals);
}

// Asks the socket, so a listener opened on port 0 tells the port the system chose. After close the
// result is 0.
uint16_t Listener::port() const {
  boost::system::error_code ec;
  auto ep = acceptor_.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void Listener::close() {
  boost::system::error_code ignored;
  acceptor_.close(ignored);
}

void Listener::start(Context ctx, TaskGroup& tasks) {
  // Derived from ctx, so it ends with the agent as well as with a failed accept.
  stopped_ = ctx.withCancel();
  tasks.spawn("LAN accept", acceptLoop(ctx, tasks));
}

Task<void> Listener::acceptLoop(Context ctx, TaskGroup& tasks) {
  std::weak_ptr<Listener> weak = weak_from_this();
  auto executor = acceptor_.get_executor();
  auto guard = ctx.onDone([executor, weak] {
    // Closing the acceptor makes the pending async_accept return an error, which is how the loop
    // ends on shutdown.
    asio::post(executor, [weak] {
      if (auto self = weak.lock()) self->close();
    });
  });
  while (true) {
    auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::timed_out) continue;
    if (ec) {
      // The socket is closed before the cancel, so whoever wakes on stopped() can listen on the
      // same port at once.
      close();
      stopped_.cancel(Error::make("accept: " + ec.message(), ec.value()));
      co_return;
    }
    boost::system::error_code peerErr;
    const auto peer = socket.remote_endpoint(peerErr);
    if (peerErr) continue;  // gone already
    const std::string host = hostOf(peer);
    // Only an admitted host is paired with a leave, made in serveOne. The other verdicts close the
    // socket here, and of those only hostFull is reported.
    switch (admission_.enter(host)) {
      case Admission::Verdict::hostFull:
        refusals_.refused(host, kTooManyFromHost);
        socket.close(peerErr);
        continue;
      case Admission::Verdict::allBusy:
        socket.close(peerErr);
        continue;
      case Admission::Verdict::admitted:
        tasks.spawn("LAN connection", serveOne(ctx, std::move(socket), host, tasks));
    }
  }
}

Task<void> Listener::serveOne(Context ctx, tcp::socket socket, std::string host,
                              TaskGroup& tasks) {
  // Keeps this listener alive while the connection is served, even after LanPath has dropped it
  // and opened another.
  auto self = shared_from_this();
  auto accepted = co_await authenticate(ctx, std::move(socket), tasks);
  // Released on success and refusal alike, and before serving, so a long session does not block
  // its host's next connection.
  admission_.leave(host);
  if (!accepted) co_return;
  // The guard made in authenticate ended with that call, so the serving phase needs its own.
  auto guard = closeWhenDone(ctx, accepted->conn, acceptor_.get_executor());
  co_await accepted->exp.serve(accepted->conn);
}

Task<std::optional<Listener::Accepted>> Listener::authenticate(Context ctx, tcp::socket socket,
                                                               TaskGroup& tasks) {
  boost::system::error_code ec;
  // Read before the socket is moved into the TLS stream.
  const std::string from = hostPortOf(socket.remote_endpoint(ec));
  // One point in time bounds both the handshake, through authCtx, and the hello, through the
  // stream. A handshake of 4 s leaves 1 s for the line.
  const auto deadline = timing::now() + kAuthLimit;
  auto authCtx = ctx.withDeadline(deadline);
  auto raw = std::make_unique<net::TcpStream>(std::move(socket));
  auto tls = co_await net::tlsServer(authCtx, std::move(raw), tls_);
  if (!tls) {
    refusals_.refused(from, tls.error());
    co_return std::nullopt;
  }
  std::shared_ptr<net::Stream> conn = std::move(*tls);
  // The stream deadline below reports the time-out; the guard is for the agent stopping.
  auto guard = closeWhenDone(ctx, conn, acceptor_.get_executor());
  conn->setDeadline(deadline);
  auto line = co_await readLine(*conn, kHelloLimit);
  Result<Hello> hello = line ? parseHello(*line) : Result<Hello>(line.error());
  if (hello && std::holds_alternative<ProbeHello>(*hello)) {
    std::string token = std::get<ProbeHello>(*hello).token;
    co_await answerProbe(conn, std::move(token), from, tasks);
    co_return std::nullopt;
  }
  // From here each step runs only while refusal is empty, so a bad line, an unknown session, a
  // wrong key and a failed write all leave by the same exit.
  Error refusal = hello ? Error() : hello.error();
  std::optional<LanExport> exp;
  if (!refusal) {
    const auto& asked = std::get<SessionHello>(*hello);
    exp = hooks_.exportOf ? hooks_.exportOf(asked.session) : std::nullopt;
    // An unknown session and a wrong key give the same error, so neither the log nor the dialer
    // can tell them apart.
    if (!exp || !keyMatches(exp->lanKey, asked.key)) refusal = kNoSuchSession;
  }
  if (!refusal) {
    const ByteView ok = asBytes(kAccepted);
    refusal = co_await conn->write(ok);
  }
  if (refusal) {
    refusals_.refused(from, refusal);
    conn->close();
    co_return std::nullopt;
  }
  // Without this the session would still be under the 5 s authentication deadline.
  conn->setDeadline(std::nullopt);
  co_return Accepted{std::move(*exp), std::move(conn)};
}

Task<void> Listener::answerProbe(std::shared_ptr<net::Stream> conn, std::string token,
                                 const std::string& from, TaskGroup& tasks) {
  // takeProbe uses the token up, so it is asked only once and the result kept.
  const bool known = hooks_.takeProbe && hooks_.takeProbe(token);
  if (known) {
    const ByteView ok = asBytes(kAccepted);
    (void)co_await conn->write(ok);
    // Spawned, not awaited, because the host's admission slot is held until this method returns.
    if (hooks_.probeReceived) tasks.spawn("LAN probe report", hooks_.probeReceived(token));
  } else {
    refusals_.refused(from, kUnknownProbe);
  }
  conn->close();
}

}  // namespace dorv::agent::lan
