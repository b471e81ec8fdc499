#pragma once

// A scriptable WebSocket and HTTP server on 127.0.0.1 for client tests. It speaks the
// WebSocket protocol by hand (no Beast), so it is an independent peer for the client and can
// misbehave on purpose: refuse the upgrade with a status, close after a delay, leave pings
// unanswered. Everything runs on the executor it was made with; the test owns that thread.

#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async.h"
#include "net/stream.h"

namespace dorv::testing {

class WsTestServer {
 public:
  struct Request {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // names lower-cased
  };
  struct Answer {
    int status = 404;
    std::string body;
  };
  struct Conn;

  explicit WsTestServer(asio::any_io_executor executor);
  ~WsTestServer();

  std::string baseUrl() const;  // "http://127.0.0.1:<port>"
  uint16_t port() const { return port_; }

  // The script; change it at any time, it applies to the next connection or frame.
  int refuseStatus = 0;       // answer every upgrade with this status instead of accepting it
  bool answerPings = true;    // false: pings are read but never answered
  std::optional<timing::Duration> closeAfter;  // each connection is closed (1000) this long
                                               // (nominal) after it was accepted
  // Messages sent on each new connection; gets its number (from 1).
  std::function<std::vector<std::string>(int connection)> greet;
  // Answers plain (non-upgrade) HTTP requests.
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
  Task<void> acceptLoop();
  Task<void> serve(std::unique_ptr<net::Stream> stream);
  std::shared_ptr<Conn> newest();

  asio::any_io_executor executor_;
  asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::vector<std::weak_ptr<Conn>> conns_;
  Context life_ = Context::background().withCancel();
};

// Polls `done` until it holds or `limit` (real time) passes; true when it held.
Task<bool> eventually(std::function<bool()> done, std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace dorv::testing
