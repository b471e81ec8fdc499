/*
 * Checks a bus id's shape with one regex, compiled on first use and kept.
 */
#include "agent/sessions/bus_id.h"

#include <regex>

namespace dorv::agent {

bool validBusId(std::string_view busid) {
  static const std::regex pattern(R"(^[0-9]{1,3}-[0-9]{1,3}(\.[0-9]{1,3}){0,5}$)");
  return std::regex_match(busid.begin(), busid.end(), pattern);
}

}  // namespace dorv::agent
