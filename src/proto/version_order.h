#pragma once

// Release versions ordered by their major.minor.patch numbers; anything after a hyphen (a
// release candidate's suffix) does not count.

#include <array>
#include <string_view>

namespace dorv::proto {

using VersionNumbers = std::array<long long, 3>;

// Major, minor and patch; a missing part, or one that is not a whole decimal number, is 0.
VersionNumbers semver(std::string_view version);

// True when `a` is a later release than `b`.
bool newer(std::string_view a, std::string_view b);

}  // namespace dorv::proto
