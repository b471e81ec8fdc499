#pragma once

// The copy one would make without DORV: a file read and sent over plain TCP on one thread,
// received and written on another, between the same two loopback ends as the LAN path.

#include <filesystem>

namespace dorv::bench {

// Seconds the copy of `source` to `target` took; throws when a socket cannot be made.
double plainCopySeconds(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace dorv::bench
