/*
 * Tests a claim step by step: its form, the live link, the stored machine, the hash and last the
 * account. A mismatch or a missing record gives the same kClaimRefused, whichever step it was,
 * while other store errors pass through unchanged.
 */
#include "server/core/client_claim.h"

#include <nlohmann/json.hpp>

#include <regex>

#include "base/bytes.h"
#include "base/crypto.h"

namespace dorv::server {

const Error kClaimRefused = Error::make("claim refused");

namespace {
bool isClaimText(const std::string& claim) {
  static const std::regex pattern("^[0-9a-f]{48}$");
  return std::regex_match(claim, pattern);
}
}  // namespace

Result<Account> checkClaim(Hub& hub, const std::string& machineId, const std::string& claim) {
  if (machineId.empty() || !isClaimText(claim) || !hub.online(machineId)) return kClaimRefused;
  const AgentLink* link = hub.agent(machineId);
  // Until this connection's hello has come, the stored one may still carry an earlier connection's
  // hash.
  if (!link || !link->helloSeen) return kClaimRefused;
  auto machine = hub.store().machine(machineId);
  if (!machine) return machine.error().is(kNotFound) ? kClaimRefused : machine.error();
  if (machine->removed || machine->account.empty()) return kClaimRefused;
  nlohmann::json hello = nlohmann::json::parse(machine->hello, nullptr, false);
  const std::string expected = hello.is_object() ? hello.value("claim", "") : "";
  // The hash is taken over the 48 hex characters as text, not over the bytes they spell.
  if (expected.empty() || !constantTimeEqual(asBytes(sha256Hex(asBytes(claim))), asBytes(expected))) {
    return kClaimRefused;
  }
  auto account = hub.store().account(machine->account);
  if (!account) return account.error().is(kNotFound) ? kClaimRefused : account.error();
  return account;
}

}  // namespace dorv::server
