#pragma once

#include <functional>
#include <set>
#include <string>

#include "base/result.h"

namespace dorv::agent {

// What the agent asks of the machine it runs on, as replaceable functions so tests can play a
// machine whose programs start and stop.
struct HostFacts {
  std::function<std::string()> hostName;
  // "major.minor.build" of Windows, empty when unknown.
  std::function<std::string()> windowsVersion;
  // Lower-cased executable file names of all running processes.
  std::function<Result<std::set<std::string>>()> processNames;

  // This machine's own facts.
  static HostFacts native();
};

}  // namespace dorv::agent
