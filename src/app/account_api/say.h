#pragma once

#include <string>
#include <string_view>

#include "app/agent/language.h"

namespace dorv::app {

// A user-facing text in the language chosen for this process.
inline std::string say(std::string_view english, std::string_view russianText) {
  return std::string(russian() ? russianText : english);
}

}  // namespace dorv::app
