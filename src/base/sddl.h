#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace dorv {

// The parts of an SDDL security descriptor that the system writes: a protected or inheriting
// access list of allow/deny entries for well-known accounts.
struct SddlAce {
  bool allow = true;
  std::string flags;   // "OICI", ...
  std::string rights;  // "FA", "FR", "0x1200a9", ...
  std::string sid;     // "SY", "BA", "S-1-5-32-545", ...
};

struct SecurityDescriptor {
  std::string owner;
  std::string group;
  bool daclProtected = false;
  std::vector<SddlAce> dacl;

  // The closest POSIX permission bits: the owning account always keeps read and write; the
  // Users/Everyone entries decide whether others may read.
  unsigned posixMode() const;
};

Result<SecurityDescriptor> parseSddl(std::string_view text);

}  // namespace dorv
