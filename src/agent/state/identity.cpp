/*
 * Supplies the identifiers of the computer and of this process run; the hardware id is derived
 * from the registry's machine GUID on each call, while the neighbour id is drawn once.
 */
#include "agent/state/identity.h"

#include "base/crypto.h"
#include "base/strings.h"
#include "platform/host.h"
#include "proto/build_settings.h"

namespace dorv::agent {
namespace {

// Set during static initialisation, so it doesn't depend on when it is first asked for.
const auto startTime = std::chrono::system_clock::now();

}  // namespace

std::string rawMachineID() {
  auto value = plat::host().registry->get(plat::Hive::LocalMachine, R"(SOFTWARE\Microsoft\Cryptography)",
                                          "MachineGuid", plat::RegView::Reg64);
  if (!value.ok() || !*value || (*value)->type != plat::RegValue::Type::Sz) return "";
  return (*value)->sz;
}

std::string hardwareIDOf(std::string_view machineGUID) {
  // Spaces and letter case are evened out first, so the same GUID written differently gives the
  // same id.
  std::string guid = toLower(trimSpace(machineGUID));
  if (guid.empty()) return "";
  Sha256 h;
  h.update(asBytes(proto::kHardwareLabel));
  h.update(asBytes(guid));
  return hexEncode(h.finish());
}

std::string HardwareID() { return hardwareIDOf(rawMachineID()); }

const std::string& neighbourID() {
  static const std::string id = randomHex(8);
  return id;
}

std::chrono::system_clock::time_point processStartTime() { return startTime; }

}  // namespace dorv::agent
