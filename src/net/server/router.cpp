/*
 * Maps request paths to handlers for plain HTTP and for WebSocket upgrades. Both kinds registered
 * under one pattern share a Route, so a path can answer GET and also accept upgrades. serve and
 * upgrade each look the path up through find and then either run the handler or answer with an
 * error status.
 */
#include "net/server/router.h"

namespace dorv::net::server {

void Router::http(std::string method, std::string pattern, HttpHandler handler) {
  routes_[std::move(pattern)].byMethod[std::move(method)] = std::move(handler);
}

void Router::websocket(std::string pattern, WsHandler handler) {
  routes_[std::move(pattern)].ws = std::move(handler);
}

void Router::fallback(HttpHandler handler) { fallback_ = std::move(handler); }

const Router::Route* Router::find(const std::string& path) const {
  // An exact match wins outright: if its route lacks the method, no shorter prefix pattern is
  // tried. Among prefixes, "/dl/a/x" picks "/dl/a/" over "/dl/", while "/dl" matches neither.
  if (auto exact = routes_.find(path); exact != routes_.end()) return &exact->second;
  const Route* best = nullptr;
  size_t bestLength = 0;
  for (const auto& [pattern, route] : routes_) {
    if (pattern.empty() || pattern.back() != '/') continue;
    if (path.compare(0, pattern.size(), pattern) == 0 && pattern.size() > bestLength) {
      best = &route;
      bestLength = pattern.size();
    }
  }
  return best;
}

Task<Response> Router::serve(Request& request) const {
  const Route* route = find(request.path);
  // Runs for unmatched paths alone; a known path with the wrong method still gets 405.
  if (!route && fallback_) co_return co_await fallback_(request);
  if (!route) co_return Response::text(404, "404 page not found\n");
  auto handler = route->byMethod.find(request.method);
  if (handler == route->byMethod.end()) {
    // HEAD is answered like GET by the connection, which drops the body.
    if (request.method == "HEAD") handler = route->byMethod.find("GET");
  }
  if (handler == route->byMethod.end()) {
    if (route->byMethod.empty() && route->ws) {
      co_return Response::text(426, "WebSocket upgrade required\n");
    }
    co_return Response::text(405, "method not allowed\n");
  }
  co_return co_await handler->second(request);
}

Task<void> Router::upgrade(Request& request, Upgrade& upgrade) const {
  const Route* route = find(request.path);
  if (!route || !route->ws) {
    upgrade.refuse(Response::text(404, "404 page not found\n"));
    co_return;
  }
  co_await route->ws(request, upgrade);
}

}  // namespace dorv::net::server
