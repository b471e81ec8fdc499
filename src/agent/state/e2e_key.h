#pragma once

// This computer's end-to-end encryption key: made once per computer, kept in e2e.key beside the
// machine file, loaded once per process.

#include <optional>
#include <string>

#include "e2e/keys.h"

namespace dorv::agent {

// The key of this process, loaded or made at the first call; none when it could not be read,
// made or saved, which leaves end-to-end encryption off until the service restarts.
const std::optional<e2e::KeyPair>& e2eKey();

// The public key as 64 lower-case hexadecimal characters, or empty when there is no key.
std::string e2ePub();

// The load-or-make rules behind e2eKey, for a given key file path (empty: make a key that is
// not saved).
std::optional<e2e::KeyPair> loadOrMakeE2EKey(const std::string& path);

}  // namespace dorv::agent
