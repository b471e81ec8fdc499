#pragma once

namespace dorv {

// Ends the process at once with `code` after flushing what it has written (standard streams,
// the log). Static destructors do not run: other threads may still be using those objects.
[[noreturn]] void exitNow(int code);

}  // namespace dorv
