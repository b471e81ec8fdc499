#pragma once

// The import sessions' test computer: a simulated computer whose usbip-win2 attaches for real,
// an agent with its device sessions against a scripted control server, the exporter's end
// reached through a test LAN dialer (the simulated usbipd-win), and the agent's clock in the
// test's hands.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include <set>

#include "agent/control/agent.h"
#include "agent/relays/relays.h"
#include "agent/sessions/device_sessions.h"
#include "agent/sharing/sharing.h"
#include "agent/tools/usbipd.h"
#include "base/clock.h"
#include "net/tcp_stream.h"
#include "proto/codec.h"
#include "support/background_run.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/manual_time.h"
#include "support/run_task.h"
#include "support/sim_world.h"
#include "support/ws_test_server.h"

namespace dorv::agent::import_test {

using dorv::testing::advanceWhenWaiting;
using dorv::testing::eventually;
using dorv::testing::runTask;
using dorv::testing::WsTestServer;
using nlohmann::json;
using namespace std::chrono_literals;

// Real time: each attach runs the simulated usbip-win2, which enumerates the device.
constexpr auto kAttachLimit = 30s;

inline uint16_t freePort() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// Moves the clock `total` ahead in steps, whoever waits, letting real time pass between them
// for the I/O the steps wake.
inline Task<void> passTime(timing::ManualClock& clock, timing::Duration total, timing::Duration step) {
  for (timing::Duration passed{}; passed < total; passed += step) {
    clock.advance(step);
    co_await dorv::testing::realPause(10ms);
  }
}

inline std::string attachOrder(const std::string& session, const std::string& busid, bool lan) {
  json m{{"type", "session.attach"}, {"session", session}, {"gen", 5}, {"busid", busid}};
  if (lan) m["lan"] = {{"key", std::string(64, 'k')}, {"addrs", {"198.18.0.1"}}, {"port", 3242}};
  return m.dump();
}

inline std::string detachOrder(const std::string& session, bool force) {
  return json{{"type", "session.detach"}, {"session", session}, {"force", force}}.dump();
}

inline std::string welcome(bool recvOff) {
  return json{{"type", "welcome"}, {"roles", true}, {"recv_off", recvOff}}.dump();
}

// A dialed stream that the test can cut, as a failing network would.
class Cuttable final : public net::Stream {
 public:
  Cuttable(std::unique_ptr<net::Stream> inner, std::shared_ptr<std::set<net::Stream*>> live)
      : inner_(std::move(inner)), live_(std::move(live)) {
    live_->insert(inner_.get());
  }
  ~Cuttable() override { live_->erase(inner_.get()); }
  Task<Result<size_t>> readSome(std::span<uint8_t> buf) override { return inner_->readSome(buf); }
  Task<Error> write(ByteView data) override { return inner_->write(data); }
  void close() override { inner_->close(); }
  std::string localAddress() const override { return inner_->localAddress(); }
  std::string remoteAddress() const override { return inner_->remoteAddress(); }

 private:
  std::unique_ptr<net::Stream> inner_;
  std::shared_ptr<std::set<net::Stream*>> live_;
};

struct Fixture {
  dorv::testing::SimWorld pc;
  timing::ScopedManualClock clock;
  dorv::testing::ScopedLogCapture logs;
  std::shared_ptr<Agent> agent;
  std::shared_ptr<Sharing> sharing;
  DeviceSessions sessions;
  ImportEject eject = ImportEject::simple();
  // Adds further subsystems before the agent runs.
  std::function<void(Agent&, Relays&)> extend;
  dorv::testing::BackgroundRun run;
  std::unique_ptr<dorv::testing::ChildProcess> usbipd;
  uint16_t usbipdPort = 0;
  int lanDials = 0;
  std::set<std::string> lanRefused;  // sessions whose LAN dial fails
  std::shared_ptr<std::set<net::Stream*>> lanStreams = std::make_shared<std::set<net::Stream*>>();

  // Cuts every LAN stream open now.
  void cutLanStreams() {
    for (auto* s : *lanStreams) s->close();
  }

  explicit Fixture(simworld::WorldOptions options = {}) : pc(std::move(options)) {}

  // Devices (the flash drive unless told) bound and served by the simulated usbipd-win on a
  // port of its own.
  void serveFlash(const std::string& busid = "1-3") { serveDevices({busid}); }
  void serveDevices(const std::vector<std::string>& busids) {
    for (const auto& busid : busids) {
      asio::io_context io;
      auto bound = asio::co_spawn(io, tools::bind(Context::background(), busid, true, tools::HostVolumes::simple()),
                                  asio::use_future);
      io.run();
      ASSERT_FALSE(bound.get()) << busid;
    }
    usbipdPort = freePort();
    auto child = dorv::testing::ChildProcess::start({dorv::testing::SimWorld::simtoolPath(), "usbipd-server",
                                                     "--root", pc.root(), "--port", std::to_string(usbipdPort)});
    ASSERT_TRUE(child) << child.error().message();
    usbipd = std::move(*child);
  }

  void start(asio::any_io_executor ex, WsTestServer& server, AgentConfig cfg = {}) {
    cfg.Server = server.baseUrl();
    cfg.Token = "t";
    agent = Agent::New(ex, cfg);
    auto relays = std::make_shared<Relays>(*agent);
    sharing = std::make_shared<Sharing>(*agent, Shares::load(pc.root() + "/shares.json"),
                                        tools::HostVolumes::simple());
    agent->add(relays);
    agent->add(sharing);
    sessions = addDeviceSessions(*agent, *sharing, *relays, tools::HostVolumes::simple(), eject);
    sessions.imports->setLanDialer([this](Context ctx, std::string session, proto::Lan) -> Task<LanDialed> {
      ++lanDials;
      LanDialed out;
      if (lanRefused.count(session)) {
        out.reason = "dial tcp 198.18.0.1:3242: i/o timeout";
        co_return out;
      }
      const std::string host = "127.0.0.1";
      auto conn = co_await net::dialTcp(ctx, host, std::to_string(usbipdPort));
      if (!conn) {
        out.reason = conn.error().message();
        co_return out;
      }
      out.conn = std::make_unique<Cuttable>(std::move(*conn), lanStreams);
      out.rttMicros = 150;
      out.setupMillis = 3;
      co_return out;
    });
    if (extend) extend(*agent, *relays);
    run.start(ex, [a = agent](Context ctx) { return a->Run(ctx); });
  }

  // Starts the agent against the scripted server, which welcomes it; true once it said hello.
  Task<bool> begin(asio::any_io_executor ex, WsTestServer& server, AgentConfig cfg, bool recvOff) {
    server.greet = [recvOff](int) { return std::vector<std::string>{welcome(recvOff)}; };
    start(ex, server, std::move(cfg));
    std::function<bool()> helloSeen = [&server] { return !server.texts.empty(); };
    co_return co_await eventually(helloSeen);
  }
  Task<bool> begin(asio::any_io_executor ex, WsTestServer& server) {
    const AgentConfig plain;
    co_return co_await begin(ex, server, plain, false);
  }

  // The "session.state" reports of a session, in order.
  static std::vector<proto::Msg> reports(const WsTestServer& server, const std::string& session,
                                         std::string_view state = "") {
    std::vector<proto::Msg> out;
    for (const auto& t : server.texts) {
      auto m = proto::decode(t);
      if (m && m->Type == "session.state" && m->Session == session && (state.empty() || m->State == state)) {
        out.push_back(*m);
      }
    }
    return out;
  }

  json ports() const { return pc.state("vhci.json").value("ports", json::object()); }
};


}  // namespace dorv::agent::import_test
