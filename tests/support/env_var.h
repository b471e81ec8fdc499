#pragma once

// Sets and clears variables of the test's own environment, as std::getenv sees them, on Linux
// and on Windows alike.

#include <cstdlib>
#include <string>

namespace dorv::testing {

inline void setEnvVar(const std::string& name, const std::string& value) {
#ifdef _WIN32
  ::_putenv_s(name.c_str(), value.c_str());
#else
  ::setenv(name.c_str(), value.c_str(), 1);
#endif
}

inline void unsetEnvVar(const std::string& name) {
#ifdef _WIN32
  // An empty value removes the variable.
  ::_putenv_s(name.c_str(), "");
#else
  ::unsetenv(name.c_str());
#endif
}

}  // namespace dorv::testing
