/*
 * Builds the usbip command lines, runs each through run with its own time-out and reads the
 * answers with the parsers of tool_output. The program is looked up anew for every importer
 * command, and an empty path comes back from run as kDriverMissing.
 */
#include "agent/tools/usbip.h"

#include "agent/tools/tool_output.h"
#include "agent/tools/tool_paths.h"
#include "base/log.h"
#include "base/strings.h"
#include "platform/host.h"

namespace dorv::agent::tools {

namespace {

using std::chrono::seconds;

// Shared by attach and stopAttach, so that a stop names the same listener and bus id as the attach
// it is meant to end.
std::vector<std::string> attachArgs(int tcpPort, const std::string& busid) {
  return {"--tcp-port", std::to_string(tcpPort), "attach", "--remote", "127.0.0.1", "--bus-id",
          busid};
}

}  // namespace

std::vector<std::string> receiveMode() {
  auto mode = plat::host().env->getenv("DORV_USBIP_RECEIVE_MODE");
  if (!mode || (*mode != "zero-copy" && *mode != "low-latency")) return {};
  log::info("usbip attach", {{"receive_mode", *mode}});
  return {"--receive-mode", *mode};
}

Task<Result<int>> attach(Context ctx, int tcpPort, std::string busid) {
  std::vector<std::string> args = attachArgs(tcpPort, busid);
  args.push_back("--once");
  // Terse output is a line of only the port number, the form attachedPort tries first on each
  // line.
  args.push_back("--terse");
  for (std::string& a : receiveMode()) args.push_back(std::move(a));
  RunResult r = co_await run(std::move(ctx), seconds(60), usbipExe(), std::move(args));
  if (r.err) co_return r.err;
  if (auto port = attachedPort(r.output)) co_return *port;
  // A run that succeeds without printing a port still counts as a failure, so the caller gets
  // either a port or an error.
  co_return errorf("usbip attach: unexpected output: {}", trimSpace(r.output));
}

Task<RunResult> stopAttach(Context ctx, int tcpPort, std::string busid) {
  std::vector<std::string> args = attachArgs(tcpPort, busid);
  args.push_back("--stop");
  co_return co_await run(std::move(ctx), seconds(15), usbipExe(), std::move(args));
}

Task<Error> detach(Context ctx, int port) {
  std::vector<std::string> args = {"detach", "--port", std::to_string(port)};
  RunResult r = co_await run(std::move(ctx), seconds(30), usbipExe(), std::move(args));
  co_return r.err;
}

Task<bool> importedHas(Context ctx, int port, int tcpPort, std::string busid) {
  std::vector<std::string> args = {"port"};
  RunResult r = co_await run(std::move(ctx), seconds(15), usbipExe(), std::move(args));
  // A failed command also gives false, so false does not prove that the port is free.
  co_return !r.err && portListed(r.output, port, tcpPort, busid);
}

// Tries `--version` first and the `version` command only when that fails. Both run under a
// background context, so the caller cannot cancel them and only the time-outs, 10 seconds each
// before scaling, bound the wait.
Task<std::string> versionOf(std::string toolPath) {
  if (toolPath.empty()) co_return "";
  std::vector<std::string> args = {"--version"};
  RunResult r = co_await run(Context::background(), seconds(10), toolPath, std::move(args));
  if (!r.err) co_return versionText(r.output, false);
  // The list was moved into the first run and has to be filled again; toolPath was passed as a
  // copy and still holds its value.
  args = {"version"};
  r = co_await run(Context::background(), seconds(10), toolPath, std::move(args));
  if (r.err) co_return "";
  co_return versionText(r.output, true);
}

Task<std::string> importerVersion() { co_return co_await versionOf(usbipExe()); }

}  // namespace dorv::agent::tools
