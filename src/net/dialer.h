#pragma once

#include <memory>

#include "base/context.h"
#include "net/tls_stream.h"
#include "base/url.h"

namespace dorv::net {

// Opens a byte stream to the URL's host and port: TLS for https/wss (checked as `tls` says),
// plain TCP otherwise, tunnelled through the environment's proxy (HTTP CONNECT) when one
// applies. Ends when `ctx` ends.
Task<Result<std::unique_ptr<Stream>>> dialUrl(Context ctx, const Url& url, TlsOptions tls);

// Asks an HTTP proxy, over `proxy`, for a tunnel to `authority` (host:port).
Task<Error> connectTunnel(Stream& proxy, const std::string& authority);

}  // namespace dorv::net
