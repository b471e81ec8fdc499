#pragma once

#include "platform/process_runner.h"
#include "platform/sim/world.h"

namespace dorv::plat::sim {

// Real processes through fork/exec. Each child leads its own process group so a time-out ends
// the tool and everything it started. A raw command line is split by the Windows rules, so
// `"C:\x y\a.exe" arg` names the same program on both systems; Windows-only flags (hidden
// window, no console) have no meaning here.
// With a world, exit codes above 255 of the world's fake tools come back whole.
class PosixRunner : public ProcessRunner {
 public:
  explicit PosixRunner(World world = {}) : world_(std::move(world)) {}
  RunOutcome run(const RunRequest& request, const Context& ctx) override;
  Result<uint32_t> spawnDetached(const std::string& program, const std::vector<std::string>& args,
                                 std::optional<std::string> stdinData) override;

 private:
  World world_;
};

}  // namespace dorv::plat::sim
