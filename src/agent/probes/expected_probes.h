#pragma once

// The probes the server told this computer to expect: the hash of each token, good for one
// probe within 45 seconds. The server names only the hash, so a token seen on the wire is
// useless to anyone who read the control channel of this computer alone.

#include <map>
#include <mutex>
#include <string>

#include "base/clock.h"

namespace dorv::agent::probes {

inline constexpr size_t kMaxExpected = 64;
inline constexpr auto kExpectedFor = std::chrono::seconds(45);

class ExpectedProbes {
 public:
  // Keeps a token hash (64 lower-case hexadecimal characters) for 45 s from now; while 64
  // live hashes are kept, nothing is added or renewed.
  void expect(const std::string& hash);
  // True when the token's hash was expected and has not expired; a token is used up either way.
  bool take(const std::string& token);

 private:
  std::mutex mu;
  std::map<std::string, timing::TimePoint> probes;  // (mu) hash -> expiry
};

}  // namespace dorv::agent::probes
