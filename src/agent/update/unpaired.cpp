/*
 * Looks for releases by polling over HTTP, for an agent that has no token. Each round asks the
 * configured server, then the other candidates, and gives the first manifest to
 * SelfUpdate::onUpdate, which compares, verifies and installs it before the next six-hour sleep
 * begins. A round in which no server answers is simply followed by the next.
 */
#include "agent/update/unpaired.h"

#include <boost/asio/this_coro.hpp>

#include "agent/control/current_server.h"
#include "base/strings.h"
#include "net/http_client.h"
#include "proto/servers.h"

namespace dorv::agent::update {

namespace {
using namespace std::chrono_literals;
constexpr auto kQueryLimit = 60s;
constexpr size_t kQueryBytes = 65536;
constexpr auto kCheckEvery = std::chrono::hours(6);

Result<proto::Manifest> decodeManifest(const std::string& body) {
  proto::Manifest m;
  if (Error err = json::decode(body, m)) return err;
  return m;
}

// The manifest from the first candidate that answers, starting with the configured server.
Task<Result<proto::Manifest>> latestAnywhere(Context ctx, const std::string& server) {
  auto found = co_await latest(ctx, server);
  if (found) co_return found;
  for (const std::string& base : proto::Candidates(server)) {
    if (base == server) continue;
    auto other = co_await latest(ctx, base);
    if (!other) continue;
    // A candidate becomes the current server only after it has returned a manifest that decodes.
    setCurrentServer(base);
    co_return other;
  }
  // The configured server's error is reported, not that of the last candidate tried.
  co_return found.error();
}
}  // namespace

Task<Result<proto::Manifest>> latest(Context ctx, std::string base) {
  net::HttpRequest request;
  request.url = base + "/v1/agent/latest?os=windows&arch=amd64";
  request.timeout = kQueryLimit;
  request.maxBody = kQueryBytes;
  request.cutLongBody = true;
  auto response = co_await net::httpRequest(std::move(ctx), std::move(request));
  if (!response) co_return response.error();
  // Any other status counts as no answer, which sends latestAnywhere on to the next candidate.
  if (response->status != 200) co_return errorf("HTTP {}", response->status);
  co_return decodeManifest(response->body);
}

Task<void> UpdateUnpaired(Context ctx, std::string server, std::function<UpdateSetup(Agent&)> setupFor) {
  // A trailing slash would double up with the one that begins the query path.
  const std::string base(trimRight(server, '/'));
  // No token and no sessions: always idle, so a newer release installs at once.
  // Named: g++ 12 destroys some temporaries of a co_await expression twice.
  auto executor = co_await asio::this_coro::executor;
  AgentConfig cfg{.Server = base};
  auto core = Agent::New(executor, std::move(cfg));
  auto update = std::make_shared<SelfUpdate>(*core, Workload{}, setupFor(*core));
  while (!ctx.done()) {
    auto manifest = co_await latestAnywhere(ctx, base);
    if (manifest) co_await update->onUpdate(ctx, std::move(*manifest));
    const Error stopped = co_await sleepFor(ctx, kCheckEvery);
    if (stopped) co_return;
  }
}

}  // namespace dorv::agent::update
