#pragma once

#include <string>

#include "base/result.h"

namespace dorv::server {

// Makes a self-signed ECDSA P-256 certificate for `host` and its key, as PEM files, unless
// both files exist already (the pair is kept across restarts).
Error ensureDevCertificate(const std::string& certFile, const std::string& keyFile,
                           const std::string& host);

}  // namespace dorv::server
