// simtool: one program installed under many names. Called as netsh.exe, pnputil.exe, ... it is
// that fake tool of the simulated host; called as sim-scm it is the service supervisor; called
// as simtool it offers the world commands and the usbipd service daemon.

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>

#include "base/strings.h"
#include "platform/path.h"
#include "sim/simtool/commands.h"
#include "sim/simtool/faults.h"
#include "sim/simtool/tool.h"

namespace dorv::simtool {

namespace {

using ToolFn = ToolResult (*)(const ToolCall&);

// The program decides what to be from the name it was started under: a name in this table runs
// that fake tool, "sim-scm" the supervisor, and "simtool" takes a subcommand. Every fake tool
// passes through runTool, which finds the world, collects standard input, gives an injected fault
// the chance to answer first and writes the result. Keys are lower case and without ".exe",
// because names are brought to that form before the lookup from the program name.
const std::map<std::string, ToolFn>& tools() {
  static const std::map<std::string, ToolFn> table = {
      {"netsh", netsh},       {"icacls", icacls},         {"pnputil", pnputil},
      {"msiexec", msiexec},   {"rundll32", rundll32},     {"notepad", notepad},
      {"powershell", powershell}, {"usbipd", usbipd},     {"usbip", usbip},
      {"microsoftedgewebview2setup", webviewSetup}, {"usbip-0.9.8.1-x64", stockImporterSetup},
  };
  return table;
}

// The world of a tool: DORV_SIM_ROOT, else the folder above "fs/" in the tool's own path.
plat::sim::World worldOf(const std::string& invokedAs) {
  plat::sim::World fromEnv = plat::sim::World::fromEnv();
  if (!fromEnv.root().empty()) return fromEnv;
  // The last "/fs/" counts: "/tmp/w/fs/Windows/netsh.exe" gives "/tmp/w". A path without it gives
  // a world with an empty root.
  size_t at = invokedAs.rfind("/fs/");
  return plat::sim::World(at == std::string::npos ? "" : invokedAs.substr(0, at));
}

int runTool(ToolFn fn, std::string name, const std::string& invokedAs, std::vector<std::string> args) {
  ToolCall call{worldOf(invokedAs), std::move(name), std::move(args), ""};
  // Input is read to its end before the tool runs, so a caller that keeps a pipe open makes the
  // tool wait. A terminal is skipped, or an interactive call would hang.
  if (!::isatty(0)) call.input.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  ToolResult r;
  if (auto fault = injectedFault(call)) {
    r = *fault;
  } else {
    r = fn(call);
  }
  // Written by length and not as C strings, because the output may hold zero bytes or text in a
  // legacy code page.
  std::fwrite(r.out.data(), 1, r.out.size(), stdout);
  std::fwrite(r.err.data(), 1, r.err.size(), stderr);
  std::fflush(stdout);
  std::fflush(stderr);
  return exitWith(call.world, r.exit);
}

int usage() {
  std::fputs(
      "usage: simtool world create DIR [--host NAME] [--build N] [--locale L] [--oem-cp N]\n"
      "                         [--devices flash,keyboard,loopback,bluetooth] [--no-exporter] [--no-importer]\n"
      "       simtool world env DIR\n"
      "       simtool usbipd-server --root DIR [--port N]\n"
      "       simtool disk-read SOCKET FILE    copy an imported disk through its block socket\n"
      "       simtool disk-write SOCKET FIRST_LBA RECORDS ACKLOG\n"
      "                                        write numbered records to it until stopped\n"
      "       simtool disk-check IMAGE ACKLOG  check an image against the acknowledged records\n"
      "       simtool tool NAME [ARGS...]      run a fake tool by name\n"
      "       sim-scm --root DIR [--service NAME] -- PROGRAM [ARGS...]\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string invokedAs = argc > 0 ? argv[0] : "simtool";
  std::string name = toLower(plat::path::base(invokedAs));
  // "NetSh.EXE" has become "netsh.exe" by now and ends up as "netsh".
  if (endsWith(name, ".exe")) name.resize(name.size() - 4);
  // With an empty argv there is no program name to skip, and the argument list is simply empty.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);

  if (auto it = tools().find(name); it != tools().end()) return runTool(it->second, name, invokedAs, args);
  if (name == "sim-scm") return simScm(args);
  if (name != "simtool") {
    std::fprintf(stderr, "simtool: no fake tool is called %s\n", name.c_str());
    return 1;
  }
  if (args.empty()) return usage();
  std::string sub = args[0];
  // Subcommands get only what follows their own name.
  args.erase(args.begin());
  if (sub == "world") return worldCommand(args);
  if (sub == "usbipd-server") return usbipdServer(args);
  if (sub == "usbip-worker") return usbipWorker(args);
  if (sub == "disk-read") return diskRead(args);
  if (sub == "disk-write") return diskWrite(args);
  if (sub == "disk-check") return diskCheck(args);
  if (sub == "scm") return simScm(args);
  if (sub == "tool" && !args.empty()) {
    // Folded to lower case but not stripped of ".exe", so "tool NETSH" is found. An unknown or
    // missing tool name falls through to the usage text and exit code 2.
    std::string toolName = toLower(args[0]);
    args.erase(args.begin());
    if (auto it = tools().find(toolName); it != tools().end()) return runTool(it->second, toolName, invokedAs, args);
  }
  return usage();
}

}  // namespace dorv::simtool

int main(int argc, char** argv) { return dorv::simtool::main(argc, argv); }
