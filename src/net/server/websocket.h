#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/async.h"
#include "base/context.h"
#include "base/result.h"
#include "net/server/http_types.h"

namespace dorv::net::server {

// The WebSocket is closed: the peer sent a close frame (its code is in closeCode()), the
// connection broke, or this side closed or dropped it.
extern const Error kWsClosed;  // "websocket: close"
// A message was larger than the read limit; the socket was closed with 1009.
extern const Error kWsTooBig;  // "websocket: read limit exceeded"
// The peer stayed silent past the idle time-out, or a send took longer than the write time-out.
extern const Error kWsTimeout;  // "websocket: i/o timeout"

// WebSocket close codes used across the system.
inline constexpr uint16_t kCloseNormal = 1000;
inline constexpr uint16_t kCloseGoingAway = 1001;
inline constexpr uint16_t kCloseProtocolError = 1002;
inline constexpr uint16_t kCloseInvalidPayload = 1007;
inline constexpr uint16_t kClosePolicyViolation = 1008;
inline constexpr uint16_t kCloseTooBig = 1009;
inline constexpr uint16_t kCloseInternalError = 1011;

struct WsMessage {
  bool binary = false;
  std::string data;
};

// An accepted server-side WebSocket. One reader at a time; any number of tasks may send (sends
// are queued in order). Every operation runs on the server's executor. When the server begins
// to shut down, the socket is closed with 1001 and a pending read ends with kWsClosed.
class WebSocket {
 public:
  virtual ~WebSocket() = default;

  // The next message. The second form reads into `into`, reusing its storage: a task that
  // moves bulk data avoids an allocation per message.
  Task<Result<WsMessage>> read();
  virtual Task<Error> read(WsMessage& into) = 0;
  virtual Task<Error> send(std::string_view data, bool binary) = 0;
  Task<Error> sendText(std::string_view data) { return send(data, false); }
  Task<Error> sendBinary(std::string_view data) { return send(data, true); }
  virtual Task<Error> ping(std::string_view payload = {}) = 0;
  // Sends a close frame with `code` and waits (briefly) for the peer's answer.
  virtual Task<Error> close(uint16_t code, std::string_view reason = {}) = 0;
  // Drops the connection at once; pending operations fail.
  virtual void abort() = 0;

  // The largest message a read accepts; larger ones close the socket with 1009.
  virtual void setReadLimit(size_t bytes) = 0;
  // The code of the peer's close frame; 0 while open or when it sent none.
  virtual uint16_t closeCode() const = 0;
  virtual bool isOpen() const = 0;
  virtual std::string remoteAddress() const = 0;
};

// What a WebSocket handler does with an upgrade request: accept it, or answer with a plain
// HTTP response. A handler that does neither answers 400.
class Upgrade {
 public:
  virtual ~Upgrade() = default;
  // Completes the handshake. The socket is closed when the handler returns.
  virtual Task<Result<std::shared_ptr<WebSocket>>> accept() = 0;
  // Answers `response` in place of the upgrade (only before accept).
  virtual void refuse(Response response) = 0;
};

}  // namespace dorv::net::server
