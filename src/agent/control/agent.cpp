#include "agent/control/agent.h"

#include <stdexcept>

#include "agent/control/current_server.h"
#include "agent/control/errors.h"
#include "agent/control/ws_url.h"
#include "base/log.h"
#include "base/offload.h"
#include "base/process_exit.h"
#include "base/strings.h"
#include "base/url.h"
#include "proto/build_settings.h"
#include "proto/catalogue.h"
#include "proto/codec.h"
#include "proto/servers.h"

namespace dorv::agent {

const Error kRefused = Error::make("REFUSED: machine token not accepted");
const Error kMachineRevoked = Error::make("MACHINE_REVOKED: this computer was removed from its account");

namespace {
// 1 MiB for a message read from the control connection.
constexpr size_t kControlReadLimit = 1 << 20;
constexpr auto kSendLimit = std::chrono::seconds(10);
// TCP connect, TLS and the upgrade together: a server that accepts and then says nothing must
// not hold the agent, which then tries the next candidate.
constexpr auto kDialLimit = std::chrono::seconds(30);
constexpr int kRestartExitCode = 3;
}  // namespace

void restartProcess() { exitNow(kRestartExitCode); }

Agent::Agent(asio::any_io_executor executor, AgentConfig config, HostFacts facts)
    : executor_(std::move(executor)),
      cfg_(std::move(config)),
      facts_(std::move(facts)),
      dialer_(net::dialWebSocket) {
  Restart = restartProcess;
}

std::shared_ptr<Agent> Agent::New(asio::any_io_executor executor, AgentConfig cfg, HostFacts facts) {
  return std::shared_ptr<Agent>(new Agent(std::move(executor), std::move(cfg), std::move(facts)));
}

void Agent::add(std::shared_ptr<Subsystem> subsystem) {
  for (auto& [type, handler] : subsystem->handlers()) {
    // The agent handles welcome itself, so no subsystem may claim it. emplace reports a type that
    // is already taken, which makes a clash fail at assembly instead of dropping a handler.
    if (type == proto::type::kWelcome || !handlers_.emplace(type, std::move(handler)).second) {
      throw std::logic_error("agent: message type handled twice: " + type);
    }
  }
  subsystems_.push_back(std::move(subsystem));
}

std::string Agent::server() const {
  std::string current = currentServer();
  if (!current.empty()) return current;
  // Paths are appended directly, so a trailing slash in the configuration would be doubled.
  return std::string(trimRight(cfg_.Server, '/'));
}

std::string Agent::rehost(const std::string& url) const {
  std::string current = currentServer();
  if (current.empty()) return url;
  auto parsed = parseUrl(url);
  // Only system hosts are moved to the current server. With path /dl/x and query v=1 the result is
  // that server followed by /dl/x?v=1; other or unreadable URLs come back as they were.
  if (!parsed || !proto::IsSystemHost(parsed->host)) return url;
  std::string out = current + parsed->path;
  if (!parsed->query.empty()) out += "?" + parsed->query;
  return out;
}

Task<Result<std::shared_ptr<net::WebSocket>>> Agent::dial(Context ctx, std::string base,
                                                          std::string path,
                                                          std::map<std::string, std::string> query) {
  net::WsDialOptions options;
  options.headers.emplace_back("Authorization", "Bearer " + cfg_.Token);
  options.readLimit = kControlReadLimit;
  auto limit = ctx.withTimeout(kDialLimit);
  // Named arguments: g++ 12 destroys some temporaries of a co_await expression twice.
  std::string url = wsURL(base, path, query);
  auto d = co_await dialer_(limit, std::move(url), std::move(options));
  // True only when the dial limit ran out while the caller's context was still live, so an agent
  // that is stopping does not report a timeout. It has to be read before cancel() ends the same
  // context.
  const bool timedOut = limit.err().is(kDeadlineExceeded) && !ctx.done();
  limit.cancel();
  if (d.ws) co_return std::shared_ptr<net::WebSocket>(std::move(d.ws));
  if (d.status == 401 || d.status == 403 || d.status == 503) {
    // The text carries the status, as in "REFUSED: machine token not accepted: HTTP 401", and
    // kRefused stays attached as the cause.
    co_return Error::withCause(fmt::format("{}: HTTP {}", kRefused.message(), d.status), kRefused);
  }
  if (d.status == 410) co_return kMachineRevoked;
  if (timedOut) co_return Error::wrap("websocket dial", kDeadlineExceeded);
  co_return d.err ? d.err : Error::make("websocket: dial failed");
}

// Unlike dial, this adds no token, read limit or time limit and returns the raw result; the caller
// sets them in options and ctx.
Task<net::WsDial> Agent::dialPlain(Context ctx, std::string url, net::WsDialOptions options) {
  co_return co_await dialer_(std::move(ctx), std::move(url), std::move(options));
}

Task<void> Agent::send(proto::Msg m) {
  m.V = proto::kProtocolVersion;
  std::shared_ptr<net::WebSocket> ws;
  {
    std::lock_guard lock(mu);
    // The copied pointer keeps the socket alive during the write even if the agent drops or
    // replaces its connection.
    ws = c;
  }
  // Without a connection the message is dropped; it is not queued.
  if (!ws) co_return;
  // Built on the background context, so the write is bounded by these ten seconds and not by the
  // caller's context.
  auto limit = Context::background().withTimeout(kSendLimit);
  if (Error err = co_await ws->writeText(limit, proto::encode(m))) {
    // A failed write is only logged, so callers cannot tell whether the message went out.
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

Task<proto::Info> Agent::hostInfo() {
  // The host name and the Windows version come from the registry there: blocking calls.
  // Named: g++ 12 destroys a lambda temporary of a co_await expression twice.
  auto gather = [facts = facts_] {
    // Works on the lambda's own copy of the facts, so the offloaded call does not touch the agent.
    proto::Info info;
    info.Name = facts.hostName();
    info.OS = "windows/amd64 " + facts.windowsVersion();
    return info;
  };
  co_return co_await offload(gather);
}

Task<void> Agent::hello() {
  proto::Msg m;
  m.Type = proto::type::kHello;
  m.Info = co_await hostInfo();
  m.Info->Version = std::string(proto::kVersion);
  m.Info->Files = true;
  // One after another, in the order they were added, since they all write to the same message.
  for (auto& subsystem : subsystems_) co_await subsystem->addToHello(m);
  co_await send(std::move(m));
}

Task<void> Agent::helloIfConnected() {
  bool up;
  {
    std::lock_guard lock(mu);
    up = c != nullptr;
  }
  // The connection may go away after the test; send then finds none and drops the hello.
  if (up) co_await hello();
}

Task<void> Agent::handle(Context ctx, proto::Msg m) {
  // Tested before the table, which cannot hold this type because add refuses it.
  if (m.Type == proto::type::kWelcome) {
    co_await onWelcome(std::move(ctx), std::move(m));
    co_return;
  }
  auto it = handlers_.find(m.Type);
  if (it == handlers_.end()) co_return;  // ignored without a log
  co_await it->second(std::move(ctx), std::move(m));
}

AccountSettings Agent::settings() const {
  // Returns a copy, so the caller's settings do not change under it when a new welcome arrives.
  std::lock_guard lock(mu);
  return settings_;
}

}  // namespace dorv::agent
