#pragma once

#include <functional>
#include <map>
#include <string>

#include "net/server/http_types.h"
#include "net/server/websocket.h"

namespace dorv::net::server {

using HttpHandler = std::function<Task<Response>(Request&)>;
using WsHandler = std::function<Task<void>(Request&, Upgrade&)>;

// Routes requests by path. A pattern ending in '/' matches every path under it ("/dl/"); other
// patterns match exactly; the longest matching pattern wins. Unknown paths answer 404, a known
// path with another method 405, a WebSocket-only path without an upgrade 426.
class Router {
 public:
  void http(std::string method, std::string pattern, HttpHandler handler);
  void websocket(std::string pattern, WsHandler handler);
  // Answers plain requests that no pattern matches, whatever their method, in place of the
  // 404; a forward proxy needs it, as its targets are absolute URLs.
  void fallback(HttpHandler handler);

  Task<Response> serve(Request& request) const;
  Task<void> upgrade(Request& request, Upgrade& upgrade) const;

 private:
  struct Route {
    std::map<std::string, HttpHandler> byMethod;
    WsHandler ws;
  };
  const Route* find(const std::string& path) const;

  std::map<std::string, Route> routes_;
  HttpHandler fallback_;
};

}  // namespace dorv::net::server
