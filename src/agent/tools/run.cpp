#include "agent/tools/run.h"

#include <fmt/format.h>

#include "agent/state/system_text.h"
#include "base/offload.h"
#include "base/strings.h"
#include "platform/host.h"
#include "platform/path.h"

namespace dorv::agent::tools {

const Error kDriverMissing = Error::make("DRIVER_MISSING");

namespace {

// The order matters: a run that was canceled or timed out is reported as such before its exit code
// is looked at. An empty Error means success, and exit code 5 gives "exit status 5" with 5 as the
// code.
Error causeOf(const plat::RunOutcome& outcome, const Context& ctx) {
  if (!outcome.started) return outcome.sysErr ? outcome.sysErr : Error::make("did not start");
  if (outcome.canceled) return ctx.err() ? ctx.err() : kCanceled;
  if (outcome.timedOut) return kDeadlineExceeded;
  if (outcome.exitCode != 0)
    return Error::make(fmt::format("exit status {}", outcome.exitCode), outcome.exitCode);
  return {};
}

RunResult failed(const std::string& program, const std::vector<std::string>& args, Error cause,
                 std::string output) {
  RunResult result{.output = std::move(output)};
  result.err = Error::withCause(fmt::format("{} {}: {}: {}", plat::path::base(program), args.empty() ? "" : args[0],
                                            cause.message(), trimSpace(result.output)),
                                cause);
  return result;
}

// `limited` ends at the run's time limit, counted from the caller's ask.
RunResult runBlocking(const Context& limited, timing::Duration timeout, const std::string& program,
                      const std::vector<std::string>& args) {
  plat::RunRequest request{.program = program, .args = args, .timeout = timing::scaled(timeout)};
  plat::RunOutcome outcome = plat::host().runner->run(request, limited);
  // Cut after decoding: a code page may turn one byte into several.
  std::string output = decodeOutput(outcome.out);
  if (output.size() > kMaxOutput) output.resize(kMaxOutput);
  if (Error cause = causeOf(outcome, limited)) return failed(program, args, cause, std::move(output));
  return RunResult{.output = std::move(output)};
}

// A run that waited for a thread until its context ended never started.
Task<RunResult> runQueued(Context limited, Task<std::optional<RunResult>> running, std::string program,
                          std::vector<std::string> args) {
  std::optional<RunResult> ran = co_await std::move(running);
  if (ran) co_return std::move(*ran);
  co_return failed(program, args, limited.err(), "");
}

Task<RunResult> toolMissing() { co_return RunResult{.err = kDriverMissing}; }

}  // namespace

// Not a coroutine: g++ 12 can destroy a coroutine's by-value parameter after it was moved from.
Task<RunResult> run(Context ctx, timing::Duration timeout, std::string program,
                    std::vector<std::string> args) {
  if (program.empty()) return toolMissing();
  Context limited = ctx.withTimeout(timeout);
  auto running = offloadWhile(Lane::Tools, limited, [limited, timeout, program, args] {
    return runBlocking(limited, timeout, program, args);
  });
  return runQueued(std::move(limited), std::move(running), std::move(program), std::move(args));
}

}  // namespace dorv::agent::tools
