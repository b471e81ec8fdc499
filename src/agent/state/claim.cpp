#include "agent/state/claim.h"

#include <mutex>

#include "agent/state/data_files.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/log.h"

namespace dorv::agent {
namespace {

constexpr size_t kClaimBytes = 24;

std::mutex claimMu;
std::string claim;  // guarded by claimMu

}  // namespace

bool rotateClaim() {
  std::string path = dataFile("claim");
  if (path.empty()) return false;
  // Held across the write so that the file and the memory copy agree when two rotations race.
  std::lock_guard lock(claimMu);
  claim = randomHex(kClaimBytes);
  if (Error err = writeSDDL(path, claim, kClaimFileSddl)) {
    log::warn("claim file", {{"err", err}});
    claim.clear();
  }
  return !claim.empty();
}

std::string claimHash() {
  std::string secret = claimText();
  return secret.empty() ? "" : sha256Hex(asBytes(secret));
}

std::string claimText() {
  std::lock_guard lock(claimMu);
  return claim;
}

}  // namespace dorv::agent
