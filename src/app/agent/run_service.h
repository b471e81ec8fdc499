#pragma once

namespace dorv::app {

// The agent under the service manager: the data folder made safe, agent.log, the agent, the
// claim pipe; ends on the manager's stop (exit code 0, within 20 s) or when the agent ends by
// itself (exit code 1, so the recovery actions apply).
int runService();

}  // namespace dorv::app
