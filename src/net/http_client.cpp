#include "net/http_client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "base/strings.h"
#include "net/beast_stream_layer.h"
#include "net/dialer.h"
#include "net/proxy.h"

namespace dorv::net {

namespace http = boost::beast::http;

namespace detail {
struct KeptConnection {
  std::string origin;  // "scheme://authority" the connection was opened for
  std::shared_ptr<Stream> stream;
  std::string target;  // the request target for this route (a full URL through a proxy)
  boost::beast::flat_buffer buffer;
};
}  // namespace detail

namespace {

using detail::KeptConnection;

std::string originOf(const Url& url) { return url.scheme + "://" + url.authority(); }

// Plain http through a proxy goes to the proxy with the full URL as the target; everything
// else is a direct connection or a CONNECT tunnel.
Task<Result<std::unique_ptr<KeptConnection>>> open(Context ctx, const Url& url, const HttpRequest& req) {
  auto conn = std::make_unique<KeptConnection>();
  conn->origin = originOf(url);
  auto proxy = proxyFor(url, ProxyEnv::fromEnvironment());
  if (!proxy) co_return proxy.error();
  if (proxy->has_value() && !url.secure()) {
    std::string proxyHost = (*proxy)->host;
    auto tcp = co_await dialTcpWithin(ctx, proxyHost, (*proxy)->portOrDefault(), req.connectTimeout);
    if (!tcp) co_return tcp.error();
    conn->stream = std::move(*tcp);
    conn->target = conn->origin + url.target();
    co_return conn;
  }
  auto stream = co_await dialUrl(ctx, url, req.tls, req.connectTimeout);
  if (!stream) co_return stream.error();
  conn->stream = std::move(*stream);
  conn->target = url.target();
  co_return conn;
}

struct RoundTrip {
  Error err;
  HttpResponse response;
  bool keepAlive = false;  // the server leaves the connection open for another request
  bool stale = false;      // failed before any byte of an answer: the connection was dead
};

Task<RoundTrip> roundTrip(Context ctx, KeptConnection& conn, const HttpRequest& req, const Url& url,
                          bool keepAlive) {
  auto ex = co_await asio::this_coro::executor;
  auto guard = ctx.onDone([ex, weak = std::weak_ptr<Stream>(conn.stream)] {
    asio::post(ex, [weak] {
      if (auto s = weak.lock()) s->close();
    });
  });
  StreamLayer layer(ex, conn.stream);
  RoundTrip out;

  http::verb verb = http::string_to_verb(toUpper(req.method));
  if (verb == http::verb::unknown) {
    out.err = errorf("http: unknown method {}", quote(req.method));
    co_return out;
  }
  http::request<http::string_body> request(verb, conn.target, 11);
  request.set(http::field::host, url.authority());
  if (!keepAlive) request.set(http::field::connection, "close");
  for (const auto& [name, value] : req.headers) request.set(name, value);
  request.body() = req.body;
  request.prepare_payload();

  auto [wec, wn] = co_await http::async_write(layer, request, asio::as_tuple(asio::use_awaitable));
  (void)wn;
  if (ctx.done()) {
    out.err = Error::wrap("http", ctx.err());
    co_return out;
  }
  if (wec) {
    out.err = Error::wrap("http write", layer.lastError() ? layer.lastError() : Error::make(wec.message()));
    out.stale = true;
    co_return out;
  }

  AnswerReader answer(req.maxBody);
  boost::system::error_code rec;
  while (!rec && answer.wantsMore()) {
    answer.prepare();
    auto [ec, n] = co_await http::async_read(layer, conn.buffer, answer.parser(), asio::as_tuple(asio::use_awaitable));
    (void)n;
    rec = ec == http::error::need_buffer ? boost::system::error_code() : ec;
    answer.took();
  }
  if (ctx.done()) {
    out.err = Error::wrap("http", ctx.err());
  } else if (answer.overLimit() && !req.cutLongBody) {
    out.err = errorf("http: answer body over {} bytes", req.maxBody);
  } else if (rec) {
    out.err = Error::wrap("http read", layer.lastError() ? layer.lastError() : Error::make(rec.message()));
    out.stale = !answer.parser().got_some();
  }
  if (out.err) co_return out;

  const bool keepsOpen = answer.parser().get().keep_alive();
  out.response = answer.finish();
  // The rest of a cut body is still on the connection.
  out.keepAlive = keepAlive && !answer.overLimit() && keepsOpen;
  co_return out;
}

bool idempotent(const std::string& method) {
  std::string m = toUpper(method);
  return m == "GET" || m == "HEAD";
}

// `kept` is null for a one-shot request; otherwise it holds the connection between requests.
Task<Result<HttpResponse>> exchange(Context ctx, const HttpRequest& req, const Url& url,
                                    std::unique_ptr<KeptConnection>* kept) {
  std::unique_ptr<KeptConnection> conn;
  if (kept && *kept) {
    if ((*kept)->origin == originOf(url)) {
      conn = std::move(*kept);
    } else {
      (*kept)->stream->close();
      kept->reset();
    }
  }
  bool reused = conn != nullptr;
  for (;;) {
    if (!conn) {
      auto opened = co_await open(ctx, url, req);
      if (!opened) co_return opened.error();
      conn = std::move(*opened);
    }
    RoundTrip trip = co_await roundTrip(ctx, *conn, req, url, kept != nullptr);
    if (trip.err && trip.stale && reused && !ctx.done() && idempotent(req.method)) {
      conn.reset();
      reused = false;
      continue;
    }
    if (trip.keepAlive) {
      *kept = std::move(conn);
    } else {
      conn->stream->close();
    }
    if (trip.err) co_return trip.err;
    co_return std::move(trip.response);
  }
}

Task<Result<HttpResponse>> perform(Context ctx, HttpRequest request, std::unique_ptr<KeptConnection>* kept) {
  auto url = parseUrl(request.url);
  if (!url) co_return url.error();
  if (url->scheme != "http" && url->scheme != "https") {
    co_return errorf("http: unsupported scheme {}", quote(url->scheme));
  }
  std::string what = toUpper(request.method) + " " + request.url;
  auto limited = ctx.withTimeout(request.timeout);
  auto result = co_await exchange(limited, request, *url, kept);
  limited.cancel();
  if (!result) co_return Error::wrap(what, result.error());
  co_return result;
}

}  // namespace

Task<Result<HttpResponse>> httpRequest(Context ctx, HttpRequest request) {
  co_return co_await perform(std::move(ctx), std::move(request), nullptr);
}

HttpClient::HttpClient() = default;
HttpClient::~HttpClient() {
  if (kept_) kept_->stream->close();
}

Task<Result<HttpResponse>> HttpClient::request(Context ctx, HttpRequest request) {
  co_return co_await perform(std::move(ctx), std::move(request), &kept_);
}

}  // namespace dorv::net
