#pragma once

// JSON text of a nlohmann value that never throws: bytes that are not UTF-8 (a system text in
// another code page, a peer's odd body) come out as U+FFFD.

#include <nlohmann/json.hpp>
#include <string>

namespace dorv {

template <class Json>
std::string jsonText(const Json& value, int indent = -1) {
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

}  // namespace dorv
