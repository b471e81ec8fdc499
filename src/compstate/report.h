#pragma once

// How a component's record reads to a person: its kind (shared with the setup window) and the
// one-line summary of `status`.

#include <map>
#include <string>

#include "compstate/components_file.h"

namespace dorv::compstate {

enum class Kind : int { waiting = 0, inProgress = 1, done = 2, restartNeeded = 3, problem = 4 };

Kind kind(const CompState& c);

// Name → "off", "waiting", "installing/<stage>", "works", or the state with its error.
std::map<std::string, std::string> Report(const Components& components);

// "name text; name text", sorted by name.
std::string ReportLine(const std::map<std::string, std::string>& report);

}  // namespace dorv::compstate
