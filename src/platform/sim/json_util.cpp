/*
 * Looks up JSON object members without regard to letter case and reads the wall clock in
 * milliseconds.
 */
#include "platform/sim/json_util.h"

#include <chrono>

#include "base/strings.h"

namespace dorv::plat::sim {

const json* findFold(const json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  // An exact match wins, so an object holding both Foo and foo gives the one asked for.
  if (auto it = obj.find(std::string(key)); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (equalFold(it.key(), key)) return &*it;
  }
  return nullptr;
}

json* findFold(json& obj, std::string_view key) {
  // Casting const away is sound because obj came in as non-const.
  return const_cast<json*>(findFold(static_cast<const json&>(obj), key));
}

std::string storedKey(const json& obj, std::string_view key) {
  if (obj.is_object()) {
    for (auto it = obj.begin(); it != obj.end(); ++it) {
      if (equalFold(it.key(), key)) return it.key();
    }
  }
  return std::string(key);
}

int64_t nowUnixMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace dorv::plat::sim
