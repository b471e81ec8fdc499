#pragma once

// Whole reads and writes on Asio sockets with time limits, as error values.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>

#include <optional>
#include <span>

#include "base/async.h"
#include "base/bytes.h"
#include "base/timing.h"

namespace dorv::usbipsim {

using Tcp = asio::ip::tcp;
using Local = asio::local::stream_protocol;

// Completion token that hands the error code back instead of throwing it.
inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The ends of a socket operation, by identity.
extern const Error kStreamEnded;   // "EOF": the peer closed its side
extern const Error kStreamClosed;  // "use of closed network connection": closed here
extern const Error kStreamTimeout; // "i/o timeout"

// Reads exactly buf.size() bytes. kStreamEnded when the peer ends the stream first,
// kStreamTimeout when `limit` (real time) passes, kStreamClosed when the socket was closed here.
template <class Socket>
Task<Error> readExact(Socket& s, std::span<uint8_t> buf, std::optional<timing::Duration> limit);

template <class Socket>
Task<Error> writeAll(Socket& s, ByteView data, timing::Duration limit);

// Dials host:port within `limit`.
Task<Result<Tcp::socket>> dialTcp(asio::any_io_executor ex, const std::string& host, uint16_t port,
                                  timing::Duration limit);

// Waits on a timer used as a wake-up signal (cancelled by whoever has news). False when the
// waiting task itself was cancelled, so signal loops end when they lose a `||` race.
Task<bool> awaitSignal(asio::steady_timer& signal);

Error socketError(const boost::system::error_code& ec);

}  // namespace dorv::usbipsim
