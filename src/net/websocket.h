#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "net/tls_stream.h"

namespace dorv::net {

// The peer ended the connection with a close frame; WebSocket::closeCode() tells its code.
extern const Error kWebSocketClosed;  // "websocket: closed"
// A received message was larger than the read limit.
extern const Error kMessageTooBig;  // "websocket: message too big"
// A received text message was not UTF-8; the connection is closed with code 1007.
extern const Error kTextNotUtf8;  // "websocket: text message is not UTF-8"

struct WsMessage {
  bool text = true;
  std::string data;
};

// A WebSocket client connection. Calls are made from tasks of the connection's executor; any
// number of tasks may send at once (whole messages go out one at a time), one task reads.
// Every call takes a context: when it ends before the call completes, the connection is
// closed, because a half-written or half-read frame leaves nothing usable.
class WebSocket {
 public:
  struct Impl;
  explicit WebSocket(std::shared_ptr<Impl> impl);
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // The largest message `read` accepts; a larger one fails the read with kMessageTooBig and
  // closes the connection with code 1009.
  void setReadLimit(size_t bytes);

  Task<Result<WsMessage>> read(Context ctx);
  Task<Error> writeText(Context ctx, std::string text);
  Task<Error> writeBinary(Context ctx, ByteView data);
  // Sends a ping and waits for its pong.
  Task<Error> ping(Context ctx);
  // Sends a close frame and waits (bounded by ctx) for the peer's; the connection is closed
  // afterwards either way.
  Task<Error> close(Context ctx, uint16_t code, std::string reason);
  // Drops the connection at once; pending calls fail.
  void closeNow();

  // The close code the peer sent (0 while none was received).
  uint16_t closeCode() const;

 private:
  std::shared_ptr<Impl> impl_;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

struct WsDialOptions {
  Headers headers;
  TlsOptions tls;  // for wss://
  size_t readLimit = 32 << 20;
};

// The outcome of a dial. When the server answered the upgrade with an HTTP status other than
// 101, `status` holds it (0 when it never answered).
struct WsDial {
  std::unique_ptr<WebSocket> ws;
  Error err;
  int status = 0;
};

// Opens a WebSocket to a ws:// or wss:// URL (through the environment's proxy when one applies).
Task<WsDial> dialWebSocket(Context ctx, std::string url, WsDialOptions options);

// Runs the client handshake over an open stream (LAN connections, tests).
Task<WsDial> handshakeWebSocket(Context ctx, std::unique_ptr<Stream> stream, std::string host,
                                std::string target, WsDialOptions options);

}  // namespace dorv::net
