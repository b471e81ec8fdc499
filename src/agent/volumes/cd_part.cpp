/*
 * Waits for the USB storage units of the one device on a port to show up, then disables its CD-ROM
 * units if it also has a disk. Each pass sleeps, looks at the device tree through `offload` and
 * decides from that look alone, so nothing but the pass number carries over. The wait ends early
 * when the sleep fails, the disabling is done or has failed, or the device turns out to have no
 * storage or only a CD-ROM.
 */
#include <algorithm>

#include "agent/devices/device_nodes.h"
#include "agent/tools/run.h"
#include "agent/volumes/safe_eject.h"
#include "base/log.h"
#include "base/offload.h"
#include "base/strings.h"
#include "platform/host.h"

namespace dorv::agent::volumes {

namespace {

using std::chrono::seconds;

// With 5 s of sleep before each pass, 12 passes watch the port for at least a minute.
constexpr int kPasses = 12;
// A stick that shows only a CD-ROM unit by then has no disk coming.
constexpr int kCdOnlyPasses = 6;

struct Parts {
  bool any = false;      // the device has descendants at all
  bool storage = false;  // one of them is a USB storage unit
  bool disk = false;
  std::vector<std::string> cdroms;
};

// The parts of the one device on the port; none when there is not exactly one.
std::optional<Parts> partsAt(int vport) {
  auto host = plat::currentHost();
  const auto found = devices::importedAt(*host->deviceTree, static_cast<uint32_t>(vport));
  if (found.size() != 1) return std::nullopt;
  Parts parts;
  for (const auto& id : devices::descendants(*host->deviceTree, found.front())) {
    // Upper case serves the prefix tests only; `cdroms` keeps the id as the tree gave it.
    const std::string upper = toUpper(id);
    parts.any = true;
    parts.storage = parts.storage || upper.starts_with("USBSTOR\\");
    parts.disk = parts.disk || upper.starts_with("USBSTOR\\DISK");
    if (upper.starts_with("USBSTOR\\CDROM")) parts.cdroms.push_back(id);
  }
  return parts;
}

// Inside single quotes PowerShell takes `&` and `$` literally, and only the quote itself must be
// doubled: a'b becomes 'a''b'.
std::string quotedForPowerShell(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

Task<Error> disable(Context ctx, std::string instanceId) {
  std::vector<std::string> args = {"-NoProfile", "-NonInteractive", "-Command",
                                   "Disable-PnpDevice -InstanceId " + quotedForPowerShell(instanceId) +
                                       " -Confirm:$false -EA Stop"};
  std::string powershell = plat::powershellExe();
  const timing::Duration limit = seconds(60);
  tools::RunResult r = co_await tools::run(std::move(ctx), limit, std::move(powershell), std::move(args));
  co_return r.err;
}

}  // namespace

Task<void> skipCDPart(Context ctx, int vport) {
  for (int pass = 1; pass <= kPasses; ++pass) {
    const Error slept = co_await sleepFor(ctx, seconds(5));
    if (slept) co_return;
    auto look = [vport] { return partsAt(vport); };
    const std::optional<Parts> parts = co_await offload(std::move(look));
    // No single device yet: the pass is used up, but the wait goes on.
    if (!parts) continue;
    if (parts->disk && !parts->cdroms.empty()) {
      for (const auto& cdrom : parts->cdroms) {
        const Error err = co_await disable(ctx, cdrom);
        if (err) {
          log::warn("import: disable CD part", {{"err", err}});
          co_return;
        }
      }
      log::info("import: CD part of a disk device disabled", {{"vport", vport}});
      co_return;
    }
    // Without any descendants Windows may still be setting the device up, so only a device that
    // has some, none of them storage, ends the wait.
    if (parts->any && !parts->storage) co_return;
    if (!parts->cdroms.empty() && !parts->disk && pass >= kCdOnlyPasses) co_return;
  }
}

}  // namespace dorv::agent::volumes
