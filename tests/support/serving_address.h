#pragma once

#include <string>

namespace dorv::testing {

// The address of dorv-server's "serving" line: "... INFO serving addr=127.0.0.1:41234 ...";
// empty before it is written.
inline std::string servingAddress(const std::string& output) {
  size_t line = output.find(" serving ");
  if (line == std::string::npos) return "";
  size_t addr = output.find("addr=", line);
  if (addr == std::string::npos) return "";
  size_t end = output.find_first_of(" \n", addr);
  return output.substr(addr + 5, end - addr - 5);
}

}  // namespace dorv::testing
