#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "net/http_answer.h"
#include "net/tls_stream.h"
#include "net/websocket.h"

namespace dorv::net {

namespace detail {
struct KeptConnection;
}

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // The whole exchange, nominal (scaled like every other wait).
  timing::Duration timeout = std::chrono::seconds(30);
  // When set, the TCP connect and the TLS handshake each end after this long (nominal), with a
  // time-out that shows the request was not sent; otherwise only `timeout` limits them.
  std::optional<timing::Duration> connectTimeout;
  // A longer answer body fails the request, or with `cutLongBody` is cut there.
  size_t maxBody = 16 << 20;
  bool cutLongBody = false;
  TlsOptions tls;
};

// One HTTP/1.1 request over a new connection, through the environment's proxy when one
// applies. Any answer is a response, whatever its status; only transport failures, an
// oversized body (unless it is cut) and the time-outs are errors.
Task<Result<HttpResponse>> httpRequest(Context ctx, HttpRequest request);

// Requests in sequence that keep their connection: the next one to the same origin goes over
// it while the server leaves it open, so only the first pays for connecting. A GET that fails
// on a kept connection (the server may have closed it meanwhile) is sent once more on a new
// one. The connection closes with the client. One request at a time.
class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  Task<Result<HttpResponse>> request(Context ctx, HttpRequest request);

 private:
  std::unique_ptr<detail::KeptConnection> kept_;
};

}  // namespace dorv::net
