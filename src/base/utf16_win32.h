#pragma once

// Windows speaks UTF-16 and numbers its errors; the rest of the program speaks UTF-8 and
// `Error`. These convert at the edge. Windows builds only.

#include <string>
#include <string_view>

#include "base/error.h"

namespace dorv {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// "<what>: <the system's text for code>", keeping `code` as the error's system code.
Error winError(std::string_view what, unsigned long code);
// winError with GetLastError().
Error lastWinError(std::string_view what);

}  // namespace dorv
