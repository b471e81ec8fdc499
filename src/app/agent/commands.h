#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace dorv::app {

// The streams a command talks to; tests pass string streams.
struct Console {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
};

inline constexpr std::string_view kUsage = "usage: dorv-agent config|pair|run|service|api|tenvo ...";

// The start-up dispatch: argv[0] is the program path. Returns the process exit code.
int dispatch(const std::vector<std::string>& argv, Console& io);

// Prints "error: <message>" and returns the exit code 1.
int fail(Console& io, const Error& err);

// Each console command takes the arguments after its own name and returns the exit code.
int apiCommand(const std::vector<std::string>& args, Console& io);
int configCommand(const std::vector<std::string>& args, Console& io);
int pairCommand(const std::vector<std::string>& args, Console& io);
int runCommand(const std::vector<std::string>& args, Console& io);
int waitComponentsCommand(const std::vector<std::string>& args, Console& io);
int unlinkCommand(const std::vector<std::string>& args, Console& io);

// Commands whose subsystems this build does not have yet.
Error notAvailable(std::string_view command);

}  // namespace dorv::app
