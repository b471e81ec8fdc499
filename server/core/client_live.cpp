#include "server/core/client_live.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "server/core/client_state.h"

namespace dorv::server {

namespace {
// While sessions run, their throughput is sampled this often; otherwise a channel only checks
// now and then that its sign-in still holds.
constexpr auto kTrafficPeriod = std::chrono::seconds(2);
constexpr auto kRecheckPeriod = std::chrono::seconds(60);

Task<void> readUntilClosed(net::server::WebSocket& ws) {
  net::server::WsMessage m;
  while (!co_await ws.read(m)) {
  }
}
}  // namespace

std::shared_ptr<ClientLive> ClientLive::make(Hub& hub) {
  auto live = std::make_shared<ClientLive>(hub);
  // Weak: at shutdown the hub and the routes that hold this go in either order.
  hub.onChange([weak = std::weak_ptr<ClientLive>(live)] {
    if (auto alive = weak.lock()) alive->wakeAll();
  });
  return live;
}

ClientLive::~ClientLive() { life_.cancel(); }

void ClientLive::wakeAll() {
  for (auto& wake : wakes_) wake.cancel();
}

Task<void> ClientLive::serve(std::shared_ptr<net::server::WebSocket> ws, std::string account,
                             std::function<bool()> stillSignedIn) {
  using namespace asio::experimental::awaitable_operators;
  ws->setReadLimit(4096);  // the page sends nothing that matters
  auto wake = wakes_.insert(wakes_.end(), life_.withCancel());
  co_await (readUntilClosed(*ws) || push(*ws, account, stillSignedIn, wake));
  wakes_.erase(wake);
}

Task<void> ClientLive::push(net::server::WebSocket& ws, const std::string& accountId,
                            const std::function<bool()>& stillSignedIn, std::list<Context>::iterator wake) {
  std::string sent;
  for (;;) {
    auto account = hub_.store().account(accountId);
    if (!stillSignedIn() || !account) {
      (void)co_await ws.close(net::server::kClosePolicyViolation, "signed out");
      co_return;
    }
    std::string state = clientStateJson(hub_, *account);
    if (state != sent) {
      if (co_await ws.sendText(R"({"type":"state","state":)" + state + "}")) co_return;
      sent = std::move(state);
    }
    bool running = false;
    hub_.visitSessions(accountId, [&](const DeviceSession& s) { running = running || s.state != "failed"; });
    if (co_await sleepFor(*wake, running ? kTrafficPeriod : kRecheckPeriod)) {
      if (life_.done()) co_return;
      *wake = life_.withCancel();  // woken by a change
    } else if (running) {
      hub_.sampleTraffic();
    }
  }
}

}  // namespace dorv::server
