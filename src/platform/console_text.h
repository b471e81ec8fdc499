#pragma once

// The program speaks UTF-8. A Windows console takes UTF-16 (its code page is seldom UTF-8) and
// hands `main` its arguments in the ANSI code page; a pipe or a file gets the UTF-8 bytes as they
// are. These convert once, at the edge of the process.

#include <string>
#include <vector>

namespace dorv::plat {

// The program's words in UTF-8, its own path first: on Windows from the UTF-16 command line,
// not from `argv`.
std::vector<std::string> programArguments(int argc, char** argv);

// Once at start: std::cout and std::cerr write to a console as UTF-16 when they are one.
void useUtf8Console();

}  // namespace dorv::plat
