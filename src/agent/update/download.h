#pragma once

// Fetching a file whose SHA-256 is known in advance, a new agent build or a component package:
// nothing is kept, so nothing can run, unless the bytes are exactly the expected ones.

#include <string>

#include "base/async.h"

namespace dorv::agent {

// Lower-case hexadecimal SHA-256 of the file; empty when it cannot be read.
std::string fileSHA256(const std::string& path);

// GETs `url` into `destination` (its folder is made, the file is executable) within 600 s and
// at most 100 MiB, and checks the digest. On any error the destination is removed:
// "HTTP <status>", "UPDATE_HASH_MISMATCH: <digest found>", or the transport's error.
Task<Error> downloadVerified(Context ctx, std::string url, std::string destination, std::string sha256);

}  // namespace dorv::agent
