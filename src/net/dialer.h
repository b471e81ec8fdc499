#pragma once

#include <memory>
#include <optional>

#include "base/context.h"
#include "net/tls_stream.h"
#include "base/url.h"

namespace dorv::net {

// Opens a byte stream to the URL's host and port: TLS for https/wss (checked as `tls` says),
// plain TCP otherwise, tunnelled through the environment's proxy (HTTP CONNECT) when one
// applies. Ends when `ctx` ends. With `stepLimit`, the TCP connect and the TLS handshake each
// also end after that long (nominal): "dial tcp host:port: i/o timeout" and "TLS handshake
// timeout", both kTimeout.
Task<Result<std::unique_ptr<Stream>>> dialUrl(Context ctx, const Url& url, TlsOptions tls,
                                              std::optional<timing::Duration> stepLimit = std::nullopt);

// dialTcp that also ends after `limit` (nominal) when one is given, as dialUrl's connect does.
Task<Result<std::unique_ptr<TcpStream>>> dialTcpWithin(Context ctx, std::string host, uint16_t port,
                                                       std::optional<timing::Duration> limit);

// Asks an HTTP proxy, over `proxy`, for a tunnel to `authority` (host:port).
Task<Error> connectTunnel(Stream& proxy, const std::string& authority);

}  // namespace dorv::net
