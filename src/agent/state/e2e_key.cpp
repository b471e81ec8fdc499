/*
 * Provides the process's end-to-end key pair. The first call to e2eKey reads the private key from
 * its file and derives the public half, or makes and saves a new pair. The outcome, failure
 * included, is then kept for the life of the process.
 */
#include "agent/state/e2e_key.h"

#include <algorithm>

#include "agent/state/data_files.h"
#include "base/bytes.h"
#include "base/files.h"
#include "base/log.h"

namespace dorv::agent {
namespace {

// The file is the bare private key: any other length, or bytes from which no pair can be derived,
// counts as damaged.
std::optional<e2e::KeyPair> fromFile(std::string_view bytes) {
  e2e::PrivateKey priv{};
  if (bytes.size() != priv.size()) return std::nullopt;
  std::copy(bytes.begin(), bytes.end(), priv.begin());
  auto pair = e2e::keyPairOf(priv);
  if (!pair.ok()) return std::nullopt;
  return *pair;
}

}  // namespace

std::optional<e2e::KeyPair> loadOrMakeE2EKey(const std::string& path) {
  if (!path.empty()) {
    auto bytes = readFile(path);
    // Only a missing file may lead to a new key. After any other read error the existing key may
    // still be good, and going on would overwrite it.
    if (!bytes.ok() && !bytes.error().is(kNotExist)) {
      log::error("E2E key unreadable: no E2E until the service restarts",
                 {{"path", path}, {"err", bytes.error()}});
      return std::nullopt;
    }
    if (bytes.ok()) {
      if (auto pair = fromFile(*bytes)) return pair;
      log::warn("E2E key damaged, making a new one (the server refuses it until the computer is paired again)",
                {{"path", path}});
    }
  }
  auto pair = e2e::keyPairOf(e2e::newPrivateKey());
  if (!pair.ok()) {
    log::error("E2E key", {{"err", pair.error()}});
    return std::nullopt;
  }
  if (!path.empty()) {
    std::string_view raw(reinterpret_cast<const char*>(pair->priv.data()), pair->priv.size());
    if (Error err = writeSDDL(path, raw, kPrivateSddl)) {
      // A key the next start cannot find would change this computer's identity silently.
      log::error("E2E key not saved: no E2E until the service restarts", {{"err", err}});
      return std::nullopt;
    }
  }
  return *pair;
}

const std::optional<e2e::KeyPair>& e2eKey() {
  // Runs once, so setMachineFilePath must come first: with the path still empty, the process would
  // settle on a key that is never saved.
  static const std::optional<e2e::KeyPair> key = loadOrMakeE2EKey(dataFile("e2e.key"));
  return key;
}

std::string e2ePub() {
  const auto& key = e2eKey();
  return key ? hexEncode(key->pub) : "";
}

}  // namespace dorv::agent
