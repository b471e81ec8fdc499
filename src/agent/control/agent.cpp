#include "agent/control/agent.h"

#include <cstdlib>

#include "agent/control/current_server.h"
#include "agent/control/errors.h"
#include "agent/control/local_state.h"
#include "agent/control/ws_url.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/url.h"
#include "proto/build_settings.h"
#include "proto/catalogue.h"
#include "proto/codec.h"
#include "proto/servers.h"
#include "relay/probe.h"

namespace dorv::agent {

const Error kRefused = Error::make("REFUSED: machine token not accepted");
const Error kMachineRevoked = Error::make("MACHINE_REVOKED: this computer was removed from its account");

namespace {
constexpr size_t kControlReadLimit = 1 << 20;
constexpr auto kSendLimit = std::chrono::seconds(10);
}  // namespace

Agent::Agent(asio::any_io_executor executor, AgentConfig config, HostFacts facts, AgentHooks hooks)
    : executor_(executor),
      cfg(std::move(config)),
      facts_(std::move(facts)),
      hooks_(std::move(hooks)),
      dialer_(net::dialWebSocket),
      prober_(relay::probe),
      restartAck(executor, 1),
      watchCh(executor, 1),
      relayKick(executor, 1) {
  Restart = [] { std::exit(3); };
}

std::shared_ptr<Agent> Agent::New(asio::any_io_executor executor, AgentConfig cfg,
                                  HostFacts facts, AgentHooks hooks) {
  return std::shared_ptr<Agent>(
      new Agent(std::move(executor), std::move(cfg), std::move(facts), std::move(hooks)));
}

std::string Agent::server() const {
  std::string current = currentServer();
  if (!current.empty()) return current;
  return std::string(trimRight(cfg.Server, '/'));
}

std::string Agent::rehost(const std::string& url) const {
  std::string current = currentServer();
  if (current.empty()) return url;
  auto parsed = parseUrl(url);
  if (!parsed || !proto::IsSystemHost(parsed->host)) return url;
  std::string out = current + parsed->path;
  if (!parsed->query.empty()) out += "?" + parsed->query;
  return out;
}

Task<Result<std::shared_ptr<net::WebSocket>>> Agent::dial(Context ctx, std::string base,
                                                          std::string path,
                                                          std::map<std::string, std::string> query) {
  net::WsDialOptions options;
  options.headers.emplace_back("Authorization", "Bearer " + cfg.Token);
  options.readLimit = kControlReadLimit;
  auto d = co_await dialer_(ctx, wsURL(base, path, query), std::move(options));
  if (d.ws) co_return std::shared_ptr<net::WebSocket>(std::move(d.ws));
  if (d.status == 401 || d.status == 403 || d.status == 503) {
    co_return Error::withCause(fmt::format("{}: HTTP {}", kRefused.message(), d.status), kRefused);
  }
  if (d.status == 410) co_return kMachineRevoked;
  co_return d.err ? d.err : Error::make("websocket: dial failed");
}

Task<void> Agent::send(proto::Msg m) {
  m.V = proto::kProtocolVersion;
  std::shared_ptr<net::WebSocket> ws;
  {
    std::lock_guard lock(mu);
    ws = c;
  }
  if (!ws) co_return;
  auto limit = Context::background().withTimeout(kSendLimit);
  if (Error err = co_await ws->writeText(limit, proto::encode(m))) {
    log::warn("control write", {{"type", m.Type}, {"err", err}});
  }
  limit.cancel();
}

Task<void> Agent::state(std::string session, int64_t gen, std::string stateText, Error err,
                        int port) {
  proto::Msg m;
  m.Type = proto::type::kSessionState;
  m.Session = std::move(session);
  m.Gen = gen;
  m.State = std::move(stateText);
  if (err) m.Error = err.message();
  m.Port = port;
  co_await send(std::move(m));
}

Task<void> Agent::hello() {
  proto::Info info;
  info.Name = facts_.hostName();
  info.OS = "windows/amd64 " + facts_.windowsVersion();
  info.Version = std::string(proto::kVersion);
  info.Files = true;
  addIdentity(info);
  {
    std::lock_guard lock(mu);
    info.UpdatePending = updPending;
  }
  if (auto rtt = rttCopy()) info.RTT = std::move(*rtt);
  proto::Msg m;
  m.Type = proto::type::kHello;
  m.Info = std::move(info);
  co_await send(std::move(m));
}

Task<void> Agent::helloIfConnected() {
  bool up;
  {
    std::lock_guard lock(mu);
    up = c != nullptr;
  }
  if (up) co_await hello();
}

bool Agent::lenient() const {
  std::lock_guard lock(mu);
  return lenient_;
}

bool Agent::welcomed() const {
  std::lock_guard lock(mu);
  return welcomed_;
}

std::vector<std::string> Agent::watchList() const {
  std::lock_guard lock(mu);
  return watch;
}

}  // namespace dorv::agent
