#pragma once

// Paths are UTF-8 text throughout the program. On Windows a std::filesystem::path made from a
// narrow string, or turned back into one, goes through the ANSI code page and mangles every
// character outside it; these convert as UTF-8 on every platform.

#include <filesystem>
#include <string>
#include <string_view>

namespace dorv {

std::filesystem::path toPath(std::string_view utf8);
std::string fromPath(const std::filesystem::path& path);

// `name` inside the folder `dir`, with the platform's separator.
std::string joinPath(std::string_view dir, std::string_view name);

}  // namespace dorv
