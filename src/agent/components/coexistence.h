#pragma once

// Another product's copy of a component, and installed files changed since our package put
// them there.

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace dorv::agent {

// Every part of `want` equals the part of `have` at its place, "0" where `have` is shorter:
// 5.3.0.0 and 5.3 match 5.3.0, 5.3.1 does not.
bool sameVersion(std::string_view have, std::string_view want);

// "a.b.c.d" of the executable's version resource; empty when it has none.
std::string fileVersion(const std::string& path);

// "<name> <version>" of an installed program of this product, or of the executable, whose
// version is none of the accepted ones; empty when it is ours.
std::string foreignProduct(std::string_view product, const std::vector<std::string>& accepted,
                           const std::string& executable);

// The pinned files that differ, when the executable is of the pinned version (or has none);
// files of another version are not judged against these pins.
std::string pinnedIntegrity(const std::string& executable, std::string_view version, const std::string& folder,
                            const std::map<std::string, std::string>& pins);

}  // namespace dorv::agent
