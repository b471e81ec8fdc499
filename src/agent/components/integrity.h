#pragma once

// Whether installed files are still the ones a package put there.

#include <map>
#include <string>

namespace dorv::agent {

// The names of the pinned files in `dir` whose SHA-256 differs from the pin (name → 64-hex),
// sorted and joined with ", "; missing files are not reported. Hashes are cached by path, size
// and modification time, so a pass does not hash unchanged files again.
std::string integrity(const std::string& dir, const std::map<std::string, std::string>& pins);

}  // namespace dorv::agent
