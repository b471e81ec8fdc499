#include "agent/components/service_ops.h"

#include <condition_variable>
#include <mutex>

#include "base/clock.h"
#include "platform/host.h"
#include "platform/win_errors.h"

namespace dorv::agent {

namespace {

using namespace std::chrono_literals;
using plat::ServiceState;

constexpr int kPolls = 20;
constexpr timing::Duration kPollEvery = 500ms;
constexpr long kAlreadyRunning = plat::win::kServiceAlreadyRunning;
constexpr long kNotActive = plat::win::kServiceNotActive;

// Blocks this (offloaded) thread on the agent's clock, so a manual clock drives the polls.
void pause(timing::Duration d) {
  std::mutex mu;
  std::condition_variable cv;
  bool fired = false;
  timing::source()->at(timing::now() + timing::scaled(d), [&] {
    std::lock_guard lock(mu);
    fired = true;
    cv.notify_one();
  });
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return fired; });
}

void pollUntil(std::string_view name, ServiceState wanted) {
  for (int i = 0; i < kPolls; ++i) {
    if (serviceState(name) == static_cast<int>(wanted)) return;
    pause(kPollEvery);
  }
}

}  // namespace

int serviceState(std::string_view name) {
  auto status = plat::host().services->query(name);
  return status ? static_cast<int>(status->state) : 0;
}

bool serviceRunning(std::string_view name) { return serviceState(name) == static_cast<int>(ServiceState::Running); }

Error startService(std::string_view name) {
  Error err = plat::host().services->start(name);
  if (err && !err.isSys(kAlreadyRunning)) return err;
  pollUntil(name, ServiceState::Running);
  return {};
}

Error stopService(std::string_view name) {
  Error err = plat::host().services->stop(name);
  if (err && !err.isSys(kNotActive)) return err;
  pollUntil(name, ServiceState::Stopped);
  return {};
}

Error setStartType(std::string_view name, plat::StartType type) {
  auto& services = *plat::host().services;
  auto config = services.config(name);
  if (!config) return config.error();
  if (config->start == type) return {};
  return services.setConfig(name, type, std::nullopt);
}

}  // namespace dorv::agent
