#pragma once

// Small helpers over nlohmann::json for the simulated host's state files, whose keys (registry
// paths, instance ids, service names) Windows matches without regard to letter case.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace dorv::plat::sim {

using nlohmann::json;

// The member of `obj` whose key equals `key` ignoring ASCII case; nullptr when absent or when
// `obj` is not an object.
const json* findFold(const json& obj, std::string_view key);
json* findFold(json& obj, std::string_view key);
// The key as stored, or `key` itself when absent.
std::string storedKey(const json& obj, std::string_view key);

template <class T>
T valueOr(const json& obj, std::string_view key, T fallback) {
  const json* v = findFold(obj, key);
  if (!v || v->is_null()) return fallback;
  try {
    return v->get<T>();
  } catch (const json::exception&) {
    return fallback;
  }
}

int64_t nowUnixMs();

}  // namespace dorv::plat::sim
