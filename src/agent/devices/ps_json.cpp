/*
 * Runs a PowerShell script with JSON on its standard input and returns its output only if that is
 * valid JSON. Every failure, from a missing program to bad output, is logged in one place and
 * returned as an error.
 */
#include "agent/devices/ps_json.h"

#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "platform/host.h"

namespace dorv::agent::devices {

namespace {

constexpr size_t kStderrShown = 500;

// The checks go from the earliest cause to the latest, so a run that timed out is reported as that
// and not by its exit code. An empty error means success.
Error runFailure(const plat::RunOutcome& run) {
  if (!run.started) return Error::wrap("powershell", run.sysErr ? run.sysErr : Error::make("did not start"));
  if (run.timedOut) return Error::make("powershell: timed out");
  if (run.canceled) return Error::make("powershell: canceled");
  if (run.exitCode != 0) return errorf("powershell: exit status {}", run.exitCode);
  return {};
}

}  // namespace

Result<std::string> psJSON(const Context& ctx, timing::Duration timeout, std::string_view script,
                           std::string inputJson) {
  plat::RunRequest request;
  request.program = plat::powershellExe();
  request.args = {"-NoProfile", "-NonInteractive", "-Command", std::string(script)};
  request.timeout = timeout;
  request.stdinData = std::move(inputJson);
  // Keeps error text out of the output, where it would break the JSON check.
  request.mergeOutput = false;
  Error err;
  plat::RunOutcome run;
  if (request.program.empty()) {
    err = Error::make("powershell.exe not found");
  } else {
    run = plat::host().runner->run(request, ctx);
    err = runFailure(run);
    // Checked only after a successful run, so an earlier error is not replaced.
    if (!err && !json::valid(run.out)) err = Error::make("powershell: output is not JSON");
  }
  if (err) {
    log::warn("powershell script failed", {{"err", err},
                                           {"stderr", std::string(trimSpace(std::string_view(run.err).substr(0, kStderrShown)))},
                                           {"stdout_bytes", static_cast<int64_t>(run.out.size())}});
    return err;
  }
  return std::move(run.out);
}

}  // namespace dorv::agent::devices
