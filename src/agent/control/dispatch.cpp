/*
 * Routes one decoded control message by its type string to a member function, and applies the
 * account settings that a welcome carries. The message is moved into handlers that need all of it,
 * and the coroutine waits for an asynchronous handler before it ends. State shared with other
 * tasks, such as lenient_, welcomed_ and claimFor, changes under mu, which is released before any
 * hook or co_await.
 */
#include "agent/control/agent.h"
#include "agent/control/current_server.h"
#include "base/log.h"
#include "proto/catalogue.h"

namespace dorv::agent {

Task<void> Agent::handle(Context ctx, proto::Msg m) {
  namespace type = proto::type;
  // A reference into m, so it must not be read once a branch has moved m away.
  const std::string& t = m.Type;
  if (t == type::kWelcome) {
    co_await onWelcome(std::move(m));
  } else if (t == type::kSessionExport) {
    co_await onExport(ctx, std::move(m));
  } else if (t == type::kStreamOpen) {
    co_await onOpen(ctx, std::move(m));
  } else if (t == type::kSessionAttach) {
    co_await onAttach(ctx, std::move(m));
  } else if (t == type::kSessionDetach) {
    co_await onDetach(m.Session, m.Force);
  } else if (t == type::kSessionRestored) {
    onSessionRestored(m);
  } else if (t == type::kServerRestart) {
    co_await flushImports();
  } else if (t == type::kFilesExport) {
    co_await onFilesExport(ctx, std::move(m));
  } else if (t == type::kFilesAttach) {
    co_await onFilesAttach(std::move(m));
  } else if (t == type::kFilesReq) {
    co_await onFilesReq(std::move(m));
  } else if (t == type::kProbeAsk) {
    co_await onProbeAsk(std::move(m));
  } else if (t == type::kProbeExpect) {
    expectProbe(m.Token);
  } else if (t == type::kAgentUpdate) {
    if (m.Update) co_await onUpdate(ctx, *m.Update);
  } else if (t == type::kAgentRestartingOK) {
    // try_send never waits; an acknowledgement the channel cannot take at once is dropped.
    restartAck.try_send(boost::system::error_code(), m.Body);
  } else if (t == type::kComponentsRepair) {
    retryComponents();
  } else if (t == type::kDiagLogReq) {
    co_await sendLog();
  } else if (t == type::kDeviceShare || t == type::kDeviceUnshare) {
    co_await onShareDevice(std::move(m));
  } else if (t == type::kPortShare || t == type::kPortUnshare) {
    co_await onSharePort(std::move(m));
  } else if (t == type::kDeviceRequest) {
    writeRequestFile(m.Body);
  }
  // Any other type is ignored without a log.
}

Task<void> Agent::onWelcome(proto::Msg m) {
  diag = m.Diag;
  bool lenientNow;
  {
    std::lock_guard lock(mu);
    // Without roles the remembered lenient_ stays, and setAllow below still receives it.
    if (m.Roles) lenient_ = m.Lenient;
    lenientNow = lenient_;
  }
  if (m.Roles && hooks_.setRolesOff) hooks_.setRolesOff(m.ShareOff, m.RecvOff);
  if (hooks_.setAllow) hooks_.setAllow(m.Allow, lenientNow);
  setRelays(m.Relays);
  setWatch(m.Apps);
  if (m.Roles) {
    noWarnOpen = m.NoWarnOpen;
    noAutoUpdate = m.NoAutoUpdate;
    std::lock_guard lock(mu);
    welcomed_ = true;
  }
  if (hooks_.writeMachineFile) {
    if (Error err = hooks_.writeMachineFile(server(), m.Machine, m.Name, m.Account)) {
      log::warn("machine file", {{"err", err}});
    }
  }
  bool changed;
  {
    std::lock_guard lock(mu);
    // Machine "m1" with account "a1" gives "m1|a1"; a repeated welcome for that pair leaves
    // changed false, so the claim is not rotated at every reconnect.
    std::string key = m.Machine + "|" + m.Account;
    changed = key != claimFor;
    claimFor = key;
  }
  // An empty Error means success, so hello is repeated only after the claim was really rotated.
  if (changed && hooks_.rotateClaim && !hooks_.rotateClaim()) co_await hello();
}

void Agent::onSessionRestored(const proto::Msg& m) {
  std::lock_guard lock(mu);
  auto sameGen = [&](const std::map<std::string, int64_t>& sessions) {
    auto it = sessions.find(m.Session);
    return it != sessions.end() && it->second == m.Gen;
  };
  // The generation must match too: with generation 5 held, a message for generation 4 leaves the
  // kept entry alone.
  if (sameGen(importGens) || sameGen(exportGens)) kept.erase(m.Session);
}

}  // namespace dorv::agent
