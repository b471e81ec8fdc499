#pragma once

// E. Running as a service: the dispatcher side of the service manager.

#include <functional>
#include <string_view>

#include "base/context.h"
#include "platform/service_control.h"

namespace dorv::plat {

class ServiceHost {
 public:
  // The service body gets a context that ends on stop or shutdown, and a function to report
  // its state ("running" once ready, "stop pending" while it drains). Its return value is the
  // process exit code; a non-zero code without a "stopped" report lets the manager's recovery
  // actions restart the service.
  using Report = std::function<void(ServiceState)>;
  using Body = std::function<int(const Context& stop, const Report& report)>;

  virtual ~ServiceHost() = default;

  // True when the service manager started this process.
  virtual bool startedByScm() = 0;
  // Runs `body` as service `name` and returns its exit code; blocks until it ends.
  virtual Result<int> runService(std::string_view name, Body body) = 0;
};

}  // namespace dorv::plat
