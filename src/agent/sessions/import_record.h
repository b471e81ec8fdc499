#pragma once

// One import session: a remote device attached here through a local USB/IP listener.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent/sessions/lan_bytes.h"
#include "base/clock.h"
#include "base/context.h"
#include "net/tcp_listener.h"
#include "proto/records.h"

namespace dorv::agent {

struct Import {
  std::string busid;
  int64_t gen = 0;
  std::string model;
  std::optional<proto::Lan> lan;
  std::string peer;  // the exporter's E2E public key; empty: not encrypted
  std::shared_ptr<net::TcpListener> ln;
  int port = 0;  // the listener's
  timing::TimePoint started = timing::now();  // the "session.attach" came
  Context life = Context::background().withCancel();  // ended by the detach: stops connections

  // Under the imports' lock.
  int vport = 0;  // usbip-win2's virtual port; 0 until attached
  std::optional<proto::Relay> relay;  // cleared after a relay failure
  std::string path;  // the last path report: path, reason and relay name, each line-ended
  std::function<void()> undo = [] {};
  bool gone = false;   // being detached
  bool force = false;  // the detach skips the safe eject
  Context ejecting = Context::background();  // the detach's eject; a forced detach ends it
  bool ready = false;
  bool reattached = false;  // the one quick re-attach after an early stream death was made

  // Moved over the LAN since the last "bytes" report.
  const std::shared_ptr<LanBytes> lanBytes = std::make_shared<LanBytes>();
};

}  // namespace dorv::agent
