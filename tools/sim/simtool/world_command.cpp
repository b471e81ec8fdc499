/*
 * Creates a simulated computer in a folder from command line options, or prints an existing one's
 * environment as shell export lines. Errors go to standard error with status 1, so standard output
 * carries just the root path or the exports for a script to read. Apart from that, it fits a
 * tool's exit code into what a POSIX process can return, leaving a code that does not fit with the
 * world under the process id.
 */
#include <unistd.h>

#include <cstdio>

#include "base/strings.h"
#include "platform/sim/posix_env.h"
#include "sim/simtool/commands.h"
#include "sim/world/world_builder.h"

namespace dorv::simtool {

namespace {

int fail(const std::string& text) {
  std::fprintf(stderr, "simtool world: %s\n", text.c_str());
  return 1;
}

int create(const std::string& dir, const std::vector<std::string>& opts) {
  simworld::WorldOptions o;
  auto self = plat::sim::PosixEnv().exePath();
  if (!self) return fail(self.error().message());
  o.simtool = *self;
  for (size_t i = 0; i < opts.size(); ++i) {
    const std::string& opt = opts[i];
    // The two switches without a value are handled before the test for a following word, so they
    // may also stand last.
    if (opt == "--no-exporter") {
      o.exporter = false;
      continue;
    }
    if (opt == "--no-importer") {
      o.importer = false;
      continue;
    }
    if (i + 1 >= opts.size()) return fail("option " + opt + " needs a value");
    const std::string& value = opts[++i];
    try {
      if (opt == "--host") {
        o.host = value;
      } else if (opt == "--build") {
        o.build = static_cast<unsigned>(std::stoul(value));
      } else if (opt == "--locale") {
        o.locale = value;
      } else if (opt == "--oem-cp") {
        o.oemCodePage = std::stoi(value);
      } else if (opt == "--devices") {
        // Replaces the default devices instead of adding to them. Empty pieces are dropped, so
        // "a,,b" gives a and b.
        o.devices.clear();
        for (auto& d : split(value, ',')) {
          if (!d.empty()) o.devices.push_back(d);
        }
      } else {
        return fail("unknown option " + opt);
      }
    } catch (const std::exception&) {
      // stoul and stoi throw for text that is no number and for one out of range; both are
      // reported here.
      return fail("option " + opt + ": not a number: " + value);
    }
  }
  char abs[4096];
  std::string root = dir;
  // A relative folder is joined to the current one, so the printed root still holds after the
  // caller changes folder: "w" in /tmp gives /tmp/w.
  if (dir.empty() || dir[0] != '/') {
    if (!::getcwd(abs, sizeof abs)) return fail("cannot tell the current folder");
    root = std::string(abs) + "/" + dir;
  }
  if (Error e = simworld::createWorld(root, o)) return fail(e.message());
  std::printf("%s\n", root.c_str());
  return 0;
}

}  // namespace

int worldCommand(const std::vector<std::string>& args) {
  if (args.size() >= 2 && args[0] == "create") return create(args[1], {args.begin() + 2, args.end()});
  if (args.size() == 2 && args[0] == "env") {
    // Single quotes keep the shell from splitting a value at spaces or expanding a dollar sign in
    // it.
    for (const auto& [k, v] : simworld::worldEnv(args[1])) std::printf("export %s='%s'\n", k.c_str(), v.c_str());
    return 0;
  }
  return fail("usage: simtool world create DIR [options] | simtool world env DIR");
}

// A POSIX parent sees only the low 8 bits of an exit status, so 1603 would arrive as 67. Negative
// codes and those from kWideExitStatus up are stored in the world instead, and that marker is
// returned. A code equal to the marker is stored too, so the marker has one meaning.
int exitWith(const plat::sim::World& world, int code) {
  if (code >= 0 && code < plat::sim::kWideExitStatus) return code;
  if (world.putWideExit(static_cast<int>(::getpid()), code)) return 1;
  return plat::sim::kWideExitStatus;
}

}  // namespace dorv::simtool
