#pragma once

#include "platform/service_host.h"

namespace dorv::plat::win32 {

// The dispatcher side of the service manager. One service per process.
class WinServiceHost : public ServiceHost {
 public:
  bool startedByScm() override;
  Result<int> runService(std::string_view name, Body body) override;
};

}  // namespace dorv::plat::win32
