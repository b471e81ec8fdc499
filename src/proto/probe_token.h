#pragma once

#include <string>
#include <string_view>

namespace dorv::proto {

// The form in which a probe token is compared: SHA-256 of the product's probe label and the
// token, as 64 lower-case hexadecimal characters.
std::string ProbeTokenHash(std::string_view token);

}  // namespace dorv::proto
