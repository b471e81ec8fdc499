#pragma once

// What the account commands print: lists as aligned columns or JSON, and action results.

#include <nlohmann/json.hpp>
#include <ostream>
#include <string>

#include "app/account_api/api_state.h"
#include "base/json_text.h"

namespace dorv::app {

// The value indented by two spaces, then a line feed.
void printJSON(std::ostream& out, const nlohmann::ordered_json& value);

// machines, devices or sessions: with `json` a list of records (devices of the resolved
// `computer` only, when given); otherwise aligned columns.
ExitError reportState(std::ostream& out, const ApiState& state, bool json, const std::string& command,
                      const std::string& computer);

// Aligned columns of machines, devices (of the computers whose id or name is `filter`, all when
// empty) or sessions; any other command prints nothing.
void printState(std::ostream& out, const ApiState& state, const std::string& command, const std::string& filter);

// The answer to an action: the body as JSON, or "Done." with the session id when it names one.
void printActResult(std::ostream& out, bool json, const std::string& body);

}  // namespace dorv::app
