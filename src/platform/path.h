#pragma once

// File-system paths built the way the running system spells them: `\` on Windows, `/` on the
// simulated host. Texts that are protocol or file-format content (instance ids, volume names,
// the relative paths of file jobs) stay Windows-shaped everywhere and never go through here.

#include <initializer_list>
#include <string>
#include <string_view>

namespace dorv::plat::path {

#ifdef _WIN32
inline constexpr char sep = '\\';
#else
inline constexpr char sep = '/';
#endif

// Joins parts with one separator between them; empty parts are skipped.
std::string join(std::initializer_list<std::string_view> parts);
// The last element of a path (either separator counts): "C:\a\usbipd.exe" -> "usbipd.exe".
std::string_view base(std::string_view p);
// Everything before the last element, without the separator; "" when there is none.
std::string_view dir(std::string_view p);

}  // namespace dorv::plat::path
