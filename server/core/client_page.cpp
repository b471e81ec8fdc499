/*
 * Serves the web client from the table of built-in assets: both routes end in serveAsset, which
 * finds an entry by its exact name, sets its type and caching, and adds the shared headers.
 */
#include "server/core/client_page.h"

#include "server/core/client_assets.h"
#include "server/core/client_web.h"

namespace dorv::server {

using net::server::Request;
using net::server::Response;

namespace {

const ClientAsset* assetNamed(std::string_view name) {
  for (size_t i = 0; i < kClientAssetCount; ++i) {
    if (kClientAssets[i].name == name) return &kClientAssets[i];
  }
  return nullptr;
}

// The shared headers carry "nosniff", so browsers hold to the type given here; a new kind of asset
// needs its own line.
std::string contentTypeOf(std::string_view name) {
  if (name.ends_with(".html")) return "text/html; charset=utf-8";
  if (name.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (name.ends_with(".css")) return "text/css; charset=utf-8";
  return "application/octet-stream";
}

Response serveAsset(std::string_view name) {
  const ClientAsset* asset = assetNamed(name);
  Response r;
  if (!asset) {
    r = Response::text(404, "404 page not found\n");
  } else {
    r.contentType = contentTypeOf(name);
    r.body = std::string(asset->body);
    // The page's files change only with the server; the page itself is asked for every time.
    r.headers.emplace_back("Cache-Control", name == "index.html" ? "no-cache" : "max-age=300");
  }
  // Runs for the 404 answer too.
  addClientHeaders(r);
  return r;
}

}  // namespace

void addClientPage(net::server::Router& router) {
  router.http("GET", "/client", [](Request&) -> Task<Response> { co_return serveAsset("index.html"); });
  router.http("GET", "/client/", [](Request& r) -> Task<Response> {
    // "/client/app.js" leaves "app.js"; "/client/" leaves an empty name, which stands for the
    // page.
    std::string_view name = std::string_view(r.path).substr(std::string_view("/client/").size());
    co_return serveAsset(name.empty() ? "index.html" : name);
  });
}

}  // namespace dorv::server
