#pragma once

// This computer's local state as the control channel keeps it: the public machine file and the
// claim secret that "welcome" renews, the request file that "device.request" writes, and the
// identity the hello carries.

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "agent/control/agent.h"

namespace dorv::agent {

// The files behind it; the data folder's unless a test plays them. Each call may block.
struct LocalFiles {
  std::function<void(std::string_view server, std::string_view machine, std::string_view name,
                     std::string_view account)>
      writeMachineFile;
  // True when a new claim secret now exists.
  std::function<bool()> rotateClaim;
  std::function<void(std::string_view body)> writeRequestFile;
  // The hardware id, the current claim hash and the E2E public key.
  std::function<void(proto::Info&)> addIdentity;

  static LocalFiles dataFolder();
};

class LocalState final : public Subsystem {
 public:
  explicit LocalState(Agent& agent, LocalFiles files = LocalFiles::dataFolder());

  std::vector<std::pair<std::string, Handler>> handlers() override;
  void connected(Context connection, TaskGroup& tasks) override;
  Task<void> addToHello(proto::Msg& hello) override;
  Task<void> welcome(const proto::Msg& message, const AccountSettings& settings) override;

 private:
  Agent& agent_;
  const LocalFiles files_;
  std::mutex mu;
  // (lock) machine and account the claim secret was last made for; cleared at each connection,
  // so the first "welcome" of every connection makes a new one.
  std::string claimFor;
};

}  // namespace dorv::agent
