/*
 * Runs a program through offload and folds everything that can happen into one RunResult. run
 * answers an empty path at once and otherwise hands over to runBlocking, which decodes and cuts
 * the output and asks causeOf whether the run failed.
 */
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

RunResult runBlocking(const Context& ctx, timing::Duration timeout, const std::string& program,
                      const std::vector<std::string>& args) {
  plat::RunRequest request{.program = program, .args = args, .timeout = timing::scaled(timeout)};
  plat::RunOutcome outcome = plat::host().runner->run(request, ctx);
  RunResult result;
  // Cut after decoding: a code page may turn one byte into several.
  result.output = decodeOutput(outcome.out);
  if (result.output.size() > kMaxOutput) result.output.resize(kMaxOutput);
  // Builds, for example, "usbip.exe detach: exit status 1: <output>", and hands the cause over as
  // well as its text.
  if (Error cause = causeOf(outcome, ctx)) {
    result.err = Error::withCause(
        fmt::format("{} {}: {}: {}", plat::path::base(program), args.empty() ? "" : args[0],
                    cause.message(), trimSpace(result.output)),
        cause);
  }
  return result;
}

Task<RunResult> toolMissing() { co_return RunResult{.err = kDriverMissing}; }

}  // namespace

// Not a coroutine: g++ 12 can destroy a coroutine's by-value parameter after it was moved from.
Task<RunResult> run(Context ctx, timing::Duration timeout, std::string program,
                    std::vector<std::string> args) {
  if (program.empty()) return toolMissing();
  // The lambda owns its values, because the work may run after this function has returned and its
  // parameters are gone.
  return offload([ctx = std::move(ctx), timeout, program = std::move(program),
                  args = std::move(args)] { return runBlocking(ctx, timeout, program, args); });
}

}  // namespace dorv::agent::tools
