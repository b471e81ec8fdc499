#pragma once

// The LAN listener: accepts TCP connections on every address, admits a few at a time, runs TLS
// 1.3 and the hello under one 5-second deadline, and hands an authenticated session connection
// to the export it names. A refused dialer gets no answer: the connection is closed.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent/lan/admission.h"
#include "agent/lan/refusals.h"
#include "base/context.h"
#include "base/task_group.h"
#include "net/stream.h"

namespace boost::asio::ssl {
class context;
}

namespace dorv::agent::lan {

// An export session a LAN connection may join.
struct LanExport {
  std::string lanKey;
  // Serves the authenticated connection to its end.
  std::function<Task<void>(std::shared_ptr<net::Stream>)> serve;
};

// What the listener asks of the rest of the agent.
struct ListenerHooks {
  // The export of a session id, when one is registered.
  std::function<std::optional<LanExport>(const std::string& session)> exportOf;
  // Neighbour probes: true when the token was handed out and is still good (it is used up).
  // Unset: no probe is known.
  std::function<bool(const std::string& token)> takeProbe;
  // Reports an accepted probe; runs in a task of its own.
  std::function<Task<void>(std::string token)> probeReceived;
};

extern const Error kNoSuchSession;       // "no such session or wrong key"
extern const Error kUnknownProbe;        // "unknown probe token"
extern const Error kTooManyFromHost;     // "too many connections from one host"

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  // Listens on `port` of every IPv4 and IPv6 address, or of `host` when given.
  static Result<std::shared_ptr<Listener>> open(asio::any_io_executor executor,
                                                const std::string& host, uint16_t port,
                                                std::shared_ptr<asio::ssl::context> tls,
                                                ListenerHooks hooks, Refusals& refusals);

  // Starts the accept task and each connection's task in `tasks`, until `ctx` ends.
  void start(Context ctx, TaskGroup& tasks);
  // Ends with the error that stopped accepting (or when `start`'s context ends).
  Context stopped() const { return stopped_; }
  uint16_t port() const;
  void close();

  Listener(asio::ip::tcp::acceptor acceptor, std::shared_ptr<asio::ssl::context> tls,
           ListenerHooks hooks, Refusals& refusals);

 private:
  struct Accepted {
    LanExport exp;
    std::shared_ptr<net::Stream> conn;
  };

  Task<void> acceptLoop(Context ctx, TaskGroup& tasks);
  Task<void> serveOne(Context ctx, asio::ip::tcp::socket socket, std::string host,
                      TaskGroup& tasks);
  Task<std::optional<Accepted>> authenticate(Context ctx, asio::ip::tcp::socket socket,
                                             TaskGroup& tasks);
  Task<void> answerProbe(std::shared_ptr<net::Stream> conn, std::string token,
                         const std::string& from, TaskGroup& tasks);

  asio::ip::tcp::acceptor acceptor_;
  const std::shared_ptr<asio::ssl::context> tls_;
  const ListenerHooks hooks_;
  Refusals& refusals_;
  Admission admission_;
  Context stopped_ = Context::background().withCancel();
};

// The LAN state text for a failed listen: "port %d busy" when the port is taken, else
// "listen: " and the error.
std::string listenProblem(const Error& err, uint16_t port);

}  // namespace dorv::agent::lan
