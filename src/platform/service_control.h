#pragma once

// D. The service control manager as a client. Errors keep the manager's codes: 1060 no such
// service, 1073 already exists, 1056 already running, 1062 not running.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace dorv::plat {

// Numbered as SERVICE_STOPPED ... SERVICE_PAUSED.
enum class ServiceState : uint32_t {
  Stopped = 1, StartPending = 2, StopPending = 3, Running = 4,
  ContinuePending = 5, PausePending = 6, Paused = 7,
};
enum class ServiceType : uint32_t { KernelDriver = 1, OwnProcess = 0x10 };
enum class StartType : uint32_t { Boot = 0, System = 1, Auto = 2, Demand = 3, Disabled = 4 };
enum class ErrorControl : uint32_t { Ignore = 0, Normal = 1, Severe = 2, Critical = 3 };

struct ServiceSettings {
  std::string name;
  std::string display;
  std::string description;
  ServiceType type = ServiceType::OwnProcess;
  StartType start = StartType::Auto;
  ErrorControl errorControl = ErrorControl::Normal;
  std::string binaryPath;  // the full command line the manager runs
  // Runs as LocalSystem.
};

struct ServiceStatus {
  ServiceState state = ServiceState::Stopped;
  uint32_t exitCode = 0;
  uint32_t pid = 0;
};

struct ServiceConfig {
  ServiceType type = ServiceType::OwnProcess;
  StartType start = StartType::Demand;
  std::string binaryPath;
  std::string display;
};

// Restart actions taken when the service ends without reporting "stopped".
struct RecoveryActions {
  std::vector<std::chrono::milliseconds> restartDelays;  // first, second, later failures
  std::chrono::seconds resetPeriod{0};                    // failure count reset
};

class ServiceControl {
 public:
  virtual ~ServiceControl() = default;

  virtual Result<ServiceStatus> query(std::string_view name) = 0;
  virtual Error create(const ServiceSettings& settings) = 0;
  virtual Error setRecovery(std::string_view name, const RecoveryActions& actions) = 0;
  virtual Error remove(std::string_view name) = 0;
  virtual Error start(std::string_view name) = 0;
  // Sends the stop control; does not wait for the service to end.
  virtual Error stop(std::string_view name) = 0;
  virtual Result<ServiceConfig> config(std::string_view name) = 0;
  virtual Error setConfig(std::string_view name, std::optional<StartType> start,
                          std::optional<std::string> binaryPath) = 0;
};

// Returned (wrapped) when the manager itself cannot be reached.
extern const Error kScmUnavailable;

}  // namespace dorv::plat
