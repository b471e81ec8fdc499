#pragma once

#include <string>

namespace dorv::app {

// The whole help of the client in the process language.
std::string tenvoHelp();

// A bash completion script for tenvo's commands and options ("tenvo completion bash").
std::string bashCompletion();

}  // namespace dorv::app
