#pragma once

// What the sharing loop needs to know of the export sessions: a device being exported is
// neither unbound nor unshared under the session's feet.

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/async.h"
#include "proto/records.h"

namespace dorv::agent {

class ExportsView {
 public:
  virtual ~ExportsView() = default;

  // The bus ids of the registered exports.
  virtual std::set<std::string> exportedBuses() const = 0;
  virtual bool exportingBus(std::string_view busid) const = 0;
  // After every inventory pass that read usbipd's state: ends the exports whose device is gone.
  virtual Task<void> reconcileExports(std::vector<proto::Device> devices) = 0;
};

}  // namespace dorv::agent
