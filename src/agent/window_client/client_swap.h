#pragma once

// The window program beside the agent, replaced by the agent's own copy when they differ.

#include <string>
#include <string_view>

#include "base/result.h"

namespace dorv::agent {

// Replaces the file at `path` by `embedded` when its content differs, and answers whether it
// did. The new copy is written beside it as `path`.new; the installed one is renamed to
// `path`.old (or `path`.old-<nanoseconds> while an earlier old copy is still in use), which a
// running program survives; then the new copy takes its name. Leftover old copies are deleted
// first. Without embedded bytes, or without an installed program, nothing happens. On failure
// the installed program stays as it was. Blocking.
Result<bool> SwapClient(const std::string& path, std::string_view embedded);

}  // namespace dorv::agent
