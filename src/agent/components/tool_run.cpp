#include "agent/components/tool_run.h"

#include <fmt/core.h>

#include "base/paths.h"
#include "base/strings.h"
#include "platform/host.h"

namespace dorv::agent {

namespace {

std::string envFolder(const char* name) { return plat::host().env->getenv(name).value_or(""); }
std::string baseName(const std::string& path) { return fromPath(toPath(path).filename()); }

}  // namespace

Ran runTool(const Context& ctx, const std::string& program, std::vector<std::string> args, timing::Duration limit,
            RunKind kind) {
  plat::RunRequest request{.program = program,
                           .args = std::move(args),
                           .timeout = limit,
                           .outlivesCaller = kind == RunKind::Installer};
  plat::RunOutcome outcome = plat::host().runner->run(request, ctx);
  std::string what = baseName(program) + (request.args.empty() ? "" : " " + request.args[0]);
  std::string output(trimSpace(outcome.out));
  if (!outcome.started) return {-1, "", Error::wrap(what, outcome.sysErr)};
  if (outcome.timedOut) return {-1, outcome.out, errorf("{}: timed out: {}", what, output)};
  if (outcome.canceled) return {-1, outcome.out, errorf("{}: canceled", what)};
  if (outcome.exitCode != 0) {
    return {outcome.exitCode, outcome.out, errorf("{}: exit status {}: {}", what, outcome.exitCode, output)};
  }
  return {0, outcome.out, {}};
}

Ran runPowerShell(const Context& ctx, const std::string& command, timing::Duration limit) {
  return runTool(ctx, plat::powershellExe(), {"-NoProfile", "-NonInteractive", "-Command", command}, limit);
}

std::string programFiles(std::string_view folder) { return joinPath(envFolder("ProgramFiles"), folder); }
std::string systemRoot() { return envFolder("SystemRoot"); }

}  // namespace dorv::agent
