#pragma once

// A scriptable WebSocket and HTTP server on 127.0.0.1 for client tests, built on the server
// plumbing dorv-server uses. It can misbehave on purpose: refuse the upgrade with a status,
// close after a delay, stop reading so that pings go unanswered. Everything runs on the
// executor it was made with, which must be single-threaded; the test owns that thread.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async.h"
#include "base/context.h"
#include "net/server/http_server.h"
#include "net/server/websocket.h"
#include "support/eventually.h"

namespace dorv::testing {

class WsTestServer {
 public:
  struct Request {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string remote;                          // the client's address and port
  };
  struct Answer {
    int status = 404;
    std::string body;
  };

  // With `tls`, the server speaks https/wss with that certificate.
  explicit WsTestServer(asio::any_io_executor executor,
                        std::optional<net::server::TlsFiles> tls = std::nullopt);
  ~WsTestServer();
  WsTestServer(const WsTestServer&) = delete;
  WsTestServer& operator=(const WsTestServer&) = delete;

  std::string baseUrl() const;  // "http://127.0.0.1:<port>" or "https://..."
  uint16_t port() const { return port_; }

  // The script; change it at any time, it applies to the next connection or message.
  int refuseStatus = 0;  // answer every upgrade with this status instead of accepting it
  // false: the server stops reading, so pings go unanswered and messages wait unread. A read
  // already waiting when it is switched off still answers the next ping, so switch it off
  // before the connection that should see the silence.
  bool answerPings = true;
  std::optional<timing::Duration> closeAfter;  // each connection is closed (1000) this long
                                               // (nominal) after it was accepted
  // Messages sent on each new connection; gets its number (from 1).
  std::function<std::vector<std::string>(int connection)> greet;
  // Answers plain (non-upgrade) HTTP requests, whatever the path or method.
  std::function<Answer(const Request&)> http;

  // What happened.
  std::vector<Request> upgrades;  // every upgrade request, accepted or refused
  std::vector<Request> plainRequests;
  int accepted = 0;
  std::vector<std::string> texts;     // text messages received, in order, over all connections
  std::vector<std::string> binaries;  // binary messages received
  std::vector<uint16_t> closeCodes;   // codes of the close frames received

  // To the newest open connection.
  void sendText(const std::string& text);
  void sendBinary(const std::string& data);
  void close(uint16_t code, const std::string& reason = "");
  // Drops the newest connection without a close frame.
  void drop();

  // Stops listening and drops every connection.
  void stop();

 private:
  Task<net::server::Response> answerPlain(net::server::Request& request);
  Task<void> serveUpgrade(net::server::Request& request, net::server::Upgrade& upgrade);
  Task<void> readUntilClosed(std::shared_ptr<net::server::WebSocket> ws);
  std::shared_ptr<net::server::WebSocket> newest();
  void spawn(Task<void> task);

  asio::any_io_executor executor_;
  bool tls_ = false;
  uint16_t port_ = 0;
  std::unique_ptr<net::server::HttpServer> server_;
  std::vector<std::weak_ptr<net::server::WebSocket>> conns_;
  Context life_ = Context::background().withCancel();  // ends at `stop`
  // Handlers outlive this object by a step after `stop`; they check it before touching it.
  std::shared_ptr<bool> live_ = std::make_shared<bool>(true);
};

}  // namespace dorv::testing
