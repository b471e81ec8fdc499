/*
 * Implements the service interface on the Win32 service manager, holding no state between calls.
 */
#pragma once

#include "platform/service_control.h"

namespace dorv::plat::win32 {

// The service control manager of this computer.
class WinServiceControl : public ServiceControl {
 public:
  Result<ServiceStatus> query(std::string_view name) override;
  Error create(const ServiceSettings& settings) override;
  Error setRecovery(std::string_view name, const RecoveryActions& actions) override;
  Error remove(std::string_view name) override;
  // Success means the manager accepted the request, not that the service is already running.
  Error start(std::string_view name) override;
  Error stop(std::string_view name) override;
  Result<ServiceConfig> config(std::string_view name) override;
  // Passing nullopt for either setting keeps its current value.
  Error setConfig(std::string_view name, std::optional<StartType> start,
                  std::optional<std::string> binaryPath) override;
};

}  // namespace dorv::plat::win32
