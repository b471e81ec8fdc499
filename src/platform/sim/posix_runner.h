#pragma once

#include "platform/process_runner.h"

namespace dorv::plat::sim {

// Real processes through fork/exec. Each child leads its own process group so a time-out ends
// the tool and everything it started. A raw command line is split by the Windows rules, so
// `"C:\x y\a.exe" arg` names the same program on both systems; Windows-only flags (hidden
// window, no console) have no meaning here.
class PosixRunner : public ProcessRunner {
 public:
  RunOutcome run(const RunSpec& spec, const Context& ctx) override;
  Result<uint32_t> spawnDetached(const std::string& program, const std::vector<std::string>& args,
                                 std::optional<std::string> stdinData) override;
};

}  // namespace dorv::plat::sim
