#include "agent/local_state/local_state.h"

#include "agent/state/claim.h"
#include "agent/state/e2e_key.h"
#include "agent/state/identity.h"
#include "agent/state/public_files.h"
#include "base/offload.h"
#include "proto/catalogue.h"

namespace dorv::agent {

LocalFiles LocalFiles::dataFolder() {
  LocalFiles files;
  files.writeMachineFile = dorv::agent::writeMachineFile;
  files.rotateClaim = dorv::agent::rotateClaim;
  files.writeRequestFile = dorv::agent::writeRequestFile;
  files.addIdentity = [](proto::Info& info) {
    info.HW = HardwareID();
    info.Claim = claimHash();
    info.E2E = e2ePub();
  };
  return files;
}

LocalState::LocalState(Agent& agent, LocalFiles files) : agent_(agent), files_(std::move(files)) {}

std::vector<std::pair<std::string, Handler>> LocalState::handlers() {
  Handler request = [this](Context, proto::Msg m) -> Task<void> {
    // A local, not an init-capture of the parameter: g++ 12 may capture the parameter's
    // original instead of the coroutine's copy.
    const std::string body = std::move(m.Body);
    auto write = [this, &body] { files_.writeRequestFile(body); };
    co_await offload(write);
  };
  return {{std::string(proto::type::kDeviceRequest), std::move(request)}};
}

void LocalState::connected(Context, TaskGroup&) {
  std::lock_guard lock(mu);
  claimFor.clear();
}

Task<void> LocalState::addToHello(proto::Msg& hello) {
  proto::Info& info = *hello.Info;
  auto read = [this, &info] { files_.addIdentity(info); };
  co_await offload(read);
}

Task<void> LocalState::welcome(const proto::Msg& m, const AccountSettings&) {
  // The writer logs its own failures; "welcome" goes on either way.
  auto writeMachine = [this, server = agent_.server(), &m] {
    files_.writeMachineFile(server, m.Machine, m.Name, m.Account);
  };
  co_await offload(writeMachine);
  bool changed;
  {
    std::lock_guard lock(mu);
    std::string key = m.Machine + "|" + m.Account;
    changed = key != claimFor;
    claimFor = std::move(key);
  }
  if (!changed) co_return;
  auto rotate = [this] { return files_.rotateClaim(); };
  // The hello carries the new claim's hash.
  if (co_await offload(rotate)) co_await agent_.hello();
}

}  // namespace dorv::agent
