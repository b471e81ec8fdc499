#pragma once

#include "platform/process_runner.h"

namespace dorv::plat::win32 {

// Outside programs started hidden (no window, no console), inside a job object so that a
// time-out ends the tool and everything it started.
class WinRunner : public ProcessRunner {
 public:
  RunOutcome run(const RunRequest& request, const Context& ctx) override;
  Result<uint32_t> spawnDetached(const std::string& program, const std::vector<std::string>& args,
                                 std::optional<std::string> stdinData) override;
};

}  // namespace dorv::plat::win32
