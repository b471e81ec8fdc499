/*
 * Hashes the probe label and then the token in one SHA-256 run; swapping the two updates would
 * change the result.
 */
#include "proto/probe_token.h"

#include "base/crypto.h"
#include "proto/build_settings.h"

namespace dorv::proto {

std::string ProbeTokenHash(std::string_view token) {
  Sha256 h;
  h.update(asBytes(kProbeLabel));
  h.update(asBytes(token));
  return hexEncode(h.finish());
}

}  // namespace dorv::proto
