// SDDL text read back from a file or pipe's security: parsing ends in a descriptor or an
// error, and the permission bits it maps to are one of the two the system knows.

#include "base/sddl.h"
#include "fuzz_input.h"

using namespace dorv;
using dorv::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto sd = parseSddl(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!sd) return 0;
  for (const SddlAce& ace : sd->dacl) require(!ace.rights.empty() && !ace.sid.empty());
  unsigned mode = sd->posixMode();
  require(mode == 0600 || mode == 0644);
  return 0;
}
