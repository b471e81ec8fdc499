#pragma once

// H. Running outside programs hidden, with a time limit and captured output.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/timing.h"

namespace dorv::plat {

struct RunRequest {
  std::string program;
  std::vector<std::string> args;
  // When set, the whole command line as Windows receives it (program included), used as is;
  // `args` is ignored. Other systems split it by the Windows rules.
  std::optional<std::string> rawCmdLine;
  timing::Duration timeout = std::chrono::seconds(60);  // taken as is, not scaled
  std::string stdinData;
  bool mergeOutput = true;  // standard error into the same buffer as standard output
  size_t outputLimit = 1 << 20;
  // The program goes on when this process ends (an installer is left to finish); until then
  // the time limit and the context still end it.
  bool outlivesCaller = false;
};

struct RunOutcome {
  bool started = false;
  int exitCode = -1;
  bool timedOut = false;
  bool canceled = false;
  std::string out;  // merged output when `mergeOutput`
  std::string err;
  // Why it did not start, or why waiting failed.
  Error sysErr;
};

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;

  // Runs and waits. At the time-out (or when `ctx` ends) the process and its children are
  // killed, then the output pipes get 5 more seconds to close. When `ctx` has ended already
  // (a caller's deadline passed while the run waited for a thread) nothing is started. Never
  // fails as a Result: the outcome says what happened.
  virtual RunOutcome run(const RunRequest& request, const Context& ctx) = 0;
  // Starts a process that outlives this one and returns its id.
  virtual Result<uint32_t> spawnDetached(const std::string& program, const std::vector<std::string>& args,
                                         std::optional<std::string> stdinData = std::nullopt) = 0;
};

// The outcome of a run whose context ended before it started: timed out at a deadline,
// canceled otherwise.
RunOutcome endedBeforeStart(const Error& ended);

// The first `folder/name` that exists, or "".
std::string findExe(std::string_view name, const std::vector<std::string>& folders);

// A program of System32 under %SystemRoot% ("rundll32.exe"), else the bare name for the
// system's own search.
std::string systemExe(std::string_view name);

// Windows PowerShell: in System32\WindowsPowerShell\v1.0 under %SystemRoot%, else the bare name
// for the system's own search.
std::string powershellExe();

}  // namespace dorv::plat
