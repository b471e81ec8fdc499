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

std::string HttpResponse::header(const std::string& lowerName) const {
  auto it = headers.find(lowerName);
  return it == headers.end() ? "" : it->second;
}

namespace {

// Plain http through a proxy goes to the proxy with the full URL as the target; everything
// else is a direct connection or a CONNECT tunnel.
struct Route {
  std::unique_ptr<Stream> stream;
  std::string target;
};

Task<Result<Route>> open(Context ctx, const Url& url, const TlsOptions& tls) {
  auto proxy = proxyFor(url, ProxyEnv::fromEnvironment());
  if (!proxy) co_return proxy.error();
  if (proxy->has_value() && !url.secure()) {
    auto tcp = co_await dialTcp(ctx, (*proxy)->host, std::to_string((*proxy)->portOrDefault()));
    if (!tcp) co_return tcp.error();
    co_return Route{std::move(*tcp), url.scheme + "://" + url.authority() + url.target()};
  }
  auto stream = co_await dialUrl(ctx, url, tls);
  if (!stream) co_return stream.error();
  co_return Route{std::move(*stream), url.target()};
}

Task<Result<HttpResponse>> exchange(Context ctx, HttpRequest req, const Url& url) {
  auto route = co_await open(ctx, url, req.tls);
  if (!route) co_return route.error();
  auto ex = co_await asio::this_coro::executor;
  auto shared = std::shared_ptr<Stream>(std::move(route->stream));
  auto guard = ctx.onDone([ex, weak = std::weak_ptr<Stream>(shared)] {
    asio::post(ex, [weak] {
      if (auto s = weak.lock()) s->close();
    });
  });
  StreamLayer layer(ex, shared);

  http::verb verb = http::string_to_verb(toUpper(req.method));
  if (verb == http::verb::unknown) co_return errorf("http: unknown method {}", quote(req.method));
  http::request<http::string_body> request(verb, route->target, 11);
  request.set(http::field::host, url.authority());
  request.set(http::field::connection, "close");
  for (const auto& [name, value] : req.headers) request.set(name, value);
  request.body() = std::move(req.body);
  request.prepare_payload();

  auto [wec, wn] = co_await http::async_write(layer, request, asio::as_tuple(asio::use_awaitable));
  (void)wn;
  if (ctx.done()) co_return Error::wrap("http", ctx.err());
  if (wec) co_return Error::wrap("http write", layer.lastError() ? layer.lastError() : Error::make(wec.message()));

  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(req.maxBody);
  parser.header_limit(64 * 1024);
  auto [rec, rn] = co_await http::async_read(layer, buffer, parser, asio::as_tuple(asio::use_awaitable));
  (void)rn;
  if (ctx.done()) co_return Error::wrap("http", ctx.err());
  if (rec == http::error::body_limit) co_return errorf("http: answer body over {} bytes", req.maxBody);
  if (rec) co_return Error::wrap("http read", layer.lastError() ? layer.lastError() : Error::make(rec.message()));

  auto& msg = parser.get();
  HttpResponse out;
  out.status = static_cast<int>(msg.result_int());
  for (const auto& field : msg) out.headers[toLower(std::string(field.name_string()))] = std::string(field.value());
  out.body = std::move(msg.body());
  shared->close();
  co_return out;
}

}  // namespace

Task<Result<HttpResponse>> httpRequest(Context ctx, HttpRequest request) {
  auto url = parseUrl(request.url);
  if (!url) co_return url.error();
  if (url->scheme != "http" && url->scheme != "https") {
    co_return errorf("http: unsupported scheme {}", quote(url->scheme));
  }
  std::string what = toUpper(request.method) + " " + request.url;
  auto limited = ctx.withTimeout(request.timeout);
  auto result = co_await exchange(limited, std::move(request), *url);
  limited.cancel();
  if (!result) co_return Error::wrap(what, result.error());
  co_return result;
}

}  // namespace dorv::net
