// "welcome": the account's settings for this computer, told at every connection and again
// whenever they change. The core keeps the switches; each subsystem takes what it needs.

#include "agent/control/agent.h"

namespace dorv::agent {

Task<void> Agent::onWelcome(Context, proto::Msg m) {
  AccountSettings now;
  {
    std::lock_guard lock(mu);
    settings_.diag = m.Diag;
    settings_.allow = m.Allow;
    // Without roles the message says nothing about the account's switches.
    if (m.Roles) {
      settings_.exporterOff = m.ShareOff;
      settings_.importerOff = m.RecvOff;
      settings_.lenient = m.Lenient;
      settings_.noWarnOpen = m.NoWarnOpen;
      settings_.noAutoUpdate = m.NoAutoUpdate;
      settings_.welcomed = true;
    }
    now = settings_;
  }
  for (auto& subsystem : subsystems_) co_await subsystem->welcome(m, now);
}

}  // namespace dorv::agent
