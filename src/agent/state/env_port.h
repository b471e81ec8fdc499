#pragma once

#include <cstdint>

namespace dorv::agent {

// The TCP port an environment variable names, or `fallback` when it is unset or empty; a value
// that is no port number is logged and ignored. Simulated computers that share one machine
// move their fixed ports apart this way.
uint16_t envPort(const char* variable, uint16_t fallback);

}  // namespace dorv::agent
