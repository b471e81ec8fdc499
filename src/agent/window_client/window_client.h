#pragma once

// The hello's word on the window program beside the agent: the agent's version when it is the
// agent's own copy, "old" when it differs.

#include "agent/control/subsystem.h"

namespace dorv::agent {

class WindowClient final : public Subsystem {
 public:
  Task<void> addToHello(proto::Msg& hello) override;
};

}  // namespace dorv::agent
