#pragma once

// Fetching a file whose SHA-256 is pinned: nothing is kept, so nothing can run, unless the
// bytes are exactly the pinned ones.

#include <string>

#include "base/async.h"

namespace dorv::agent {

// Lower-case hexadecimal SHA-256 of the file; empty when it cannot be read.
std::string fileSHA256(const std::string& path);

// GETs `url` into `destination` (its folder is made) and checks the digest. On any error the
// destination is removed: "HTTP <status>", "UPDATE_HASH_MISMATCH: <digest found>", or the
// transport's error.
Task<Error> downloadPackage(Context ctx, std::string url, std::string destination, std::string sha256);

}  // namespace dorv::agent
