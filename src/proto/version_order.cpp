#include "proto/version_order.h"

#include <charconv>

namespace dorv::proto {

namespace {

long long number(std::string_view part) {
  long long value = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (ec != std::errc() || end != part.data() + part.size()) return 0;
  return value;
}

}  // namespace

VersionNumbers semver(std::string_view version) {
  version = version.substr(0, version.find('-'));
  VersionNumbers numbers{};
  for (size_t i = 0; i < numbers.size() && !version.empty(); ++i) {
    // The last part keeps any further dots, so "1.2.3.4" has no readable patch number.
    const size_t dot = i + 1 < numbers.size() ? version.find('.') : std::string_view::npos;
    numbers[i] = number(version.substr(0, dot));
    version = dot == std::string_view::npos ? std::string_view() : version.substr(dot + 1);
  }
  return numbers;
}

bool newer(std::string_view a, std::string_view b) {
  return semver(a) > semver(b);
}

}  // namespace dorv::proto
