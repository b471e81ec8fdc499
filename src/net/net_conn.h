#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>

#include "base/context.h"
#include "net/stream.h"
#include "net/websocket.h"

namespace dorv::net {

// The largest incoming message a WebSocket stream accepts; a larger one ends the stream.
inline constexpr size_t kNetConnReadLimit = 1 << 20;

// An open WebSocket as a byte stream. Each write goes out as binary messages of at most
// kNetConnReadLimit bytes; reads return the payloads of incoming binary messages in order,
// ignoring their boundaries. The peer's normal or going-away closure reads as kEOF; any other
// closure, a text message or an oversized message ends the stream with an error. Ending `ctx`
// drops the WebSocket; `close` ends it with a normal closure. `executor` is the WebSocket's.
std::unique_ptr<Stream> NetConn(asio::any_io_executor executor, Context ctx,
                                std::shared_ptr<WebSocket> ws);

}  // namespace dorv::net
