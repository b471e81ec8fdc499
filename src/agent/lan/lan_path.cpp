#include "agent/lan/lan_path.h"

#include <boost/asio/ssl/context.hpp>

#include "agent/lan/addresses.h"
#include "agent/lan/certificate.h"
#include "agent/lan/firewall.h"
#include "agent/state/data_files.h"
#include "agent/state/env_port.h"
#include "agent/state/identity.h"
#include "base/log.h"
#include "base/offload.h"
#include "net/tls_stream.h"

namespace dorv::agent {

namespace {

using namespace std::chrono_literals;

constexpr auto kRefresh = 60s;
constexpr auto kRelisten = 5s;
constexpr auto kFirewallEvery = 300s;

std::string joined(const std::vector<std::string>& addrs) {
  std::string out;
  for (const auto& a : addrs) out += (out.empty() ? "" : ",") + a;
  return out;
}

}  // namespace

LanOptions LanOptions::native(std::function<bool()> foreignUsbipd) {
  LanOptions o;
  o.port = envPort("DORV_LAN_PORT", kLanPort);
  o.certPath = dataFile("lan.pem");
  o.firewall = [foreignUsbipd = std::move(foreignUsbipd), port = o.port](Context ctx) {
    return lan::firewall(std::move(ctx), foreignUsbipd && foreignUsbipd(), port);
  };
  o.addrs = lan::localLanAddrs;
  o.routes = [] {
    return lan::RouteTest([local = lan::localVpnMap()](const std::string& ip) {
      return lan::viaVPN(ip, local);
    });
  };
  return o;
}

LanPath::LanPath(Agent& agent, lan::ListenerHooks hooks, LanOptions options)
    : agent_(agent),
      hooks_(std::move(hooks)),
      options_(std::move(options)),
      tasks_(agent.executor(), "LAN direct") {}

LanPath::Published LanPath::published() const {
  std::lock_guard lock(mu);
  return lan_;
}

Task<void> LanPath::addToHello(proto::Msg& hello) {
  auto now = published();
  hello.Info->Lan = now.state;
  hello.Info->LanAddrs = now.addrs;
  // Until a certificate's fingerprint is published, the hello carries only the state and
  // addresses, with no port to dial.
  if (!now.fp.empty()) {
    hello.Info->LanPort = now.port;
    hello.Info->LanCert = now.fp;
    hello.Info->LanPeer = neighbourID();
  }
  co_return;
}

Task<void> LanPath::setLan(std::string state, std::vector<std::string> addrs, std::string fp) {
  {
    std::lock_guard lock(mu);
    // An unchanged snapshot ends here, so the 60 s refresh does not send a hello each time. The
    // port needs no comparison because options_ is const.
    if (lan_.state == state && lan_.addrs == addrs && lan_.fp == fp) co_return;
    lan_ = Published{state, addrs, fp, options_.port};
  }
  // The lock is released by now: a std::mutex must not be held across the co_await below.
  log::info("LAN direct", {{"state", state}, {"addrs", joined(addrs)}});
  co_await agent_.helloIfConnected();
}

Task<std::vector<std::string>> LanPath::currentAddrs() {
  if (!options_.addrs) co_return std::vector<std::string>();
  co_return co_await offload(options_.addrs);
}

Task<void> LanPath::run(Context ctx) {
  std::function<Result<lan::Certificate>()> load = [path = options_.certPath] {
    return lan::lanCert(path);
  };
  auto cert = co_await offload(load);
  Result<std::shared_ptr<asio::ssl::context>> tls = cert ? net::tls13Server(cert->certPem, cert->keyPem)
                                                         : Result<std::shared_ptr<asio::ssl::context>>(cert.error());
  // Without a TLS context the loop is never entered; the certificate error stays published as the
  // state.
  if (!tls) {
    std::string state = "certificate: " + tls.error().message();
    std::vector<std::string> none;
    std::string noFingerprint;
    co_await setLan(state, none, noFingerprint);
    co_return;
  }
  const std::string fp = cert->fingerprint;
  std::shared_ptr<lan::Listener> listener;
  std::optional<timing::TimePoint> firewallAt;
  Error firewallErr;
  while (!ctx.done()) {
    std::string state = "ok";
    if (!listener) {
      auto opened = lan::Listener::open(agent_.executor(), options_.listenHost, options_.port, *tls,
                                        hooks_, refusals_);
      if (opened) {
        listener = *opened;
        listener->start(ctx, tasks_);
      } else {
        state = lan::listenProblem(opened.error(), options_.port);
      }
    }
    if (options_.firewall && (!firewallAt || timing::now() - *firewallAt > kFirewallEvery)) {
      firewallErr = co_await options_.firewall(ctx);
      firewallAt = timing::now();
      if (firewallErr) log::warn("LAN direct: firewall rule", {{"err", firewallErr}});
    }
    // firewallErr outlives the pass that set it, so the state stays wrong between checks too. A
    // listen problem takes precedence over it.
    if (state == "ok" && firewallErr) state = "firewall rule missing";
    auto addrs = co_await currentAddrs();
    co_await setLan(state, addrs, fp);

    // Waiting on the listener's own context lets a failed accept cut the sleep short. With no
    // listener, the next attempt to open one comes after 60 s.
    Context stopped = listener ? listener->stopped() : ctx;
    Error ended = co_await sleepFor(stopped, kRefresh);
    // The agent's end also ends the listener's context, so it is checked first and not reported as
    // a listener failure.
    if (ctx.done()) break;
    if (!ended) continue;
    Error why = stopped.err();
    log::warn("LAN direct: listener stopped", {{"err", why}});
    auto now = co_await currentAddrs();
    std::string stoppedState = "listener stopped: " + why.message();
    co_await setLan(stoppedState, now, fp);
    (void)co_await sleepFor(ctx, kRelisten);
    // The accept loop closed the socket before it cancelled stopped(), so the next pass can open
    // the port again.
    listener.reset();
  }
  if (listener) listener->close();
  co_await tasks_.join();
}

Task<LanDialed> LanPath::dial(Context ctx, std::string session, proto::Lan lan) {
  lan::RouteTest routes = [](const std::string&) { return false; };
  if (options_.routes && !lan.Key.empty()) {
    auto make = options_.routes;
    routes = co_await offload(make);
  }
  if (options_.dialOrder) lan.Addrs = options_.dialOrder(lan);
  co_return co_await lan::lanDial(ctx, session, lan, routes, tasks_);
}

}  // namespace dorv::agent
