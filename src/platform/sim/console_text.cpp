#include "platform/console_text.h"

namespace dorv::plat {

// Terminals here speak UTF-8, and so does argv.
std::vector<std::string> programArguments(int argc, char** argv) { return {argv, argv + argc}; }

void useUtf8Console() {}

}  // namespace dorv::plat
