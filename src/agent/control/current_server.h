#pragma once

#include <string>

namespace dorv::agent {

// The base URL of the server candidate the last control connection reached; empty until the
// first connection. One value per process, read and replaced atomically.
std::string currentServer();
void setCurrentServer(std::string base);

}  // namespace dorv::agent
