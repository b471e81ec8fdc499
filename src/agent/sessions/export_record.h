#pragma once

// One export session: a device of this computer served to one remote importer.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "net/stream.h"

namespace dorv::agent {

namespace files {
class FileServer;
}

struct Export {
  std::string busid;
  std::string id;  // the device's instance id
  int64_t gen = 0;
  std::string lanKey;
  std::string peer;  // the importer's E2E public key; empty: not encrypted
  // Set for a file export: its connections are served as files, not piped to usbipd.
  std::shared_ptr<files::FileServer> files;

  // Under the sessions' lock.
  int missing = 0;  // inventory passes in a row without the device bound; -1 while it starts
  std::optional<timing::TimePoint> ready;

  std::atomic<bool> replied{false};  // usbipd answered an import on some stream
  std::atomic<bool> onLAN{false};    // the latest pipe came over the LAN

  std::mutex mu;
  std::vector<std::shared_ptr<net::Stream>> conns;  // (mu) every stream accepted; a file stream leaves when served
  int pipes = 0;                                    // (mu) live pipes

  // Ready, no answer from usbipd yet, and within 30 s of ready: the device may briefly leave
  // usbipd's state while the importer's first connection sets it up.
  bool starting(timing::TimePoint now) const;
};

}  // namespace dorv::agent
