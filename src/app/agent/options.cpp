/*
 * Turns the outcome of parsing into either nothing, so the command goes on, or the exit code it
 * must return.
 */
#include "app/agent/options.h"

#include <ostream>

namespace dorv::app {

std::optional<int> parseOptions(FlagSet& flags, const std::vector<std::string>& args,
                                Console& io) {
  Error err = flags.parse(args);
  if (!err) return std::nullopt;
  if (err.is(kHelpRequested)) {
    io.err << flags.usage();
    return 0;
  }
  io.err << err.message() << "\n" << flags.usage();
  return 2;
}

}  // namespace dorv::app
