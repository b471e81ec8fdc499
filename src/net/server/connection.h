#pragma once

// One accepted connection, plain or TLS, and what its HTTP and WebSocket code share.

#include <boost/asio/as_tuple.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "net/server/server_core.h"
#include "net/server/server_stream.h"

namespace dorv::net::server {

namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

inline constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

Error wsError(const error_code& ec);

// The connection's stream and its registration; shared by the HTTP loop and the WebSocket.
struct Connection {
  Connection(std::shared_ptr<ServerCore> core, ServerStream s, std::string remote)
      : stream(std::move(s)),
        remoteAddress(std::move(remote)),
        ctx(core->ctx.withCancel()),
        slot(std::move(core), [this] { drop(); }) {}
  // Whatever still watches the connection's context learns that it has gone.
  ~Connection() { ctx.cancel(); }

  void drop() {
    error_code ignored;
    stream.tcp().socket().close(ignored);
  }
  ServerCore& core() { return slot.core(); }

  ServerStream stream;
  std::string remoteAddress;
  Context ctx;
  ConnectionSlot slot;
};

}  // namespace dorv::net::server
