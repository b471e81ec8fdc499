#pragma once

#include <string>
#include <string_view>

namespace dorv::plat::sim {

// Bytes of a code page ("CP866") to UTF-8; bytes that do not convert become U+FFFD.
std::string decodeCodePage(std::string_view bytes, int codePage);

}  // namespace dorv::plat::sim
