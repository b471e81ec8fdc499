#pragma once

// A simulated computer whose flash drive (1-3) is bound and shared, and an agent on it with
// its relays, sharing and device sessions, run against a scripted control server.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/control/agent.h"
#include "agent/relays/relays.h"
#include "agent/sessions/device_sessions.h"
#include "agent/sharing/sharing.h"
#include "agent/tools/usbipd.h"
#include "proto/codec.h"
#include "support/background_run.h"
#include "support/eventually.h"
#include "support/manual_time.h"
#include "support/sim_world.h"
#include "support/ws_test_server.h"

namespace dorv::agent {

class SharedFlashAgentTest : public ::testing::Test {
 protected:
  static constexpr const char* kFlashInstance = "USB\\VID_0781&PID_5567\\4C530001";
  // The simulated tools run as processes of their own: on a loaded machine one step of an
  // export can take seconds.
  static constexpr std::chrono::milliseconds kToolTime{30000};

  void SetUp() override {
    asio::io_context io;
    auto bound = asio::co_spawn(io, tools::bind(Context::background(), "1-3", true, tools::HostVolumes::simple()),
                                asio::use_future);
    io.run();
    ASSERT_FALSE(bound.get());
  }

  // The agent for `server` (its address and token filled into `cfg`) with the subsystems every
  // export needs; a test may add more before runAgent.
  void assembleAgent(asio::any_io_executor ex, const dorv::testing::WsTestServer& server, AgentConfig cfg = {}) {
    cfg.Server = server.baseUrl();
    cfg.Token = "t";
    agent = Agent::New(ex, std::move(cfg));
    auto relays = std::make_shared<Relays>(*agent);
    auto store = Shares::load(pc.root() + "/shares.json");
    store->set(kFlashInstance, true);
    sharing = std::make_shared<Sharing>(*agent, std::move(store), tools::HostVolumes::simple());
    agent->add(relays);
    agent->add(sharing);
    exports = addDeviceSessions(*agent, *sharing, *relays, tools::HostVolumes::simple()).exports;
  }

  void runAgent(asio::any_io_executor ex) {
    run.start(ex, [a = agent](Context ctx) { return a->Run(ctx); });
  }

  // True once the agent said hello to `server`.
  static Task<bool> helloSeen(const dorv::testing::WsTestServer& server) {
    std::function<bool()> seen = [&server] { return !server.texts.empty(); };
    co_return co_await dorv::testing::eventually(seen, kToolTime);
  }

  // The "session.state" reports of a session, in order.
  static std::vector<proto::Msg> reports(const dorv::testing::WsTestServer& server, const std::string& session) {
    std::vector<proto::Msg> out;
    for (const auto& t : server.texts) {
      auto m = proto::decode(t);
      if (m && m->Type == "session.state" && m->Session == session) out.push_back(*m);
    }
    return out;
  }

  dorv::testing::SimWorld pc;
  timing::ScopedManualClock clock;
  std::shared_ptr<Agent> agent;
  std::shared_ptr<Sharing> sharing;
  std::shared_ptr<Exports> exports;
  dorv::testing::BackgroundRun run;
};

}  // namespace dorv::agent
