#pragma once

// Windows command lines as text: splitting by the CommandLineToArgvW rules and quoting so that
// the split gives back the same words.

#include <string>
#include <string_view>
#include <vector>

namespace dorv::plat {

// The words of a command line. The first word (the program) ends at the first space outside
// quotes and takes backslashes literally; later words follow the backslash/quote rules.
std::vector<std::string> splitCommandLine(std::string_view line);

// One word quoted so that splitCommandLine gives it back unchanged.
std::string quoteArg(std::string_view arg);
// Program and arguments as one command line.
std::string joinCommandLine(std::string_view program, const std::vector<std::string>& args);

}  // namespace dorv::plat
