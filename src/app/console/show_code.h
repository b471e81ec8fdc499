#pragma once

// The pairing code as the console shows it to the person who confirms it.

#include <ostream>
#include <string>

namespace dorv::app {

// The text between bold escapes when standard output is a console; otherwise unchanged.
std::string bold(const std::string& text);

// The confirmation link (with the failover addresses for a legacy server host), the code and
// the line that says the wait has begun.
void showCode(std::ostream& out, const std::string& server, const std::string& code, bool russian);

}  // namespace dorv::app
