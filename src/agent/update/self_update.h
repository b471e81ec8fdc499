#pragma once

// The self-update's part of the running agent. For now it proves a newly installed build
// healthy when the control channel connects; offers are not taken yet.

#include "agent/control/subsystem.h"
#include "agent/update/healthy.h"

namespace dorv::agent::update {

class SelfUpdate final : public Subsystem {
 public:
  explicit SelfUpdate(const HealthySignal& healthy = processHealthy()) : healthy_(&healthy) {}

  void connected(Context connection, TaskGroup& tasks) override;

 private:
  const HealthySignal* healthy_;
};

}  // namespace dorv::agent::update
