/*
 * Defines the errors for volumes that block an unbind, and finds out which programs hold them.
 * vetoHolders asks the Windows event log through PowerShell and flattens the answer to one line;
 * vetoHoldersHost calls whichever lookup the given HostVolumes carries and logs the result.
 */
#include "agent/tools/host_volumes.h"

#include <sstream>

#include "agent/tools/run.h"
#include "base/log.h"
#include "platform/host.h"
#include "platform/path.h"

namespace dorv::agent::tools {

const Error kHostVolumeBusy =
    Error::make("HOST_VOLUME_BUSY: a program on this computer has files open on the device");
const Error kHostVolumeTimeout =
    Error::make("HOST_VOLUME_TIMEOUT: the volume does not answer Windows, not unbinding");
const Error kHostVolumeUnknown =
    Error::make("HOST_VOLUME_UNKNOWN: the device's volumes could not be checked, not unbinding");

namespace {

// Takes at most five events from the last minute, so older refusals aren't blamed; with no match,
// the errors are silenced and the output is empty.
constexpr const char* kVetoEvents =
    "(Get-WinEvent -FilterHashtable "
    "@{LogName='System';ProviderName='Microsoft-Windows-Kernel-PnP';Id=225;"
    "StartTime=(Get-Date).AddMinutes(-1)} -MaxEvents 5 -EA 0 | % { $_.Message }) -join ' | '";

// Splitting on whitespace also removes line breaks: "a\r\n  b" becomes "a b".
std::string collapseSpace(const std::string& text) {
  std::istringstream words(text);
  std::string out, word;
  while (words >> word) out += (out.empty() ? "" : " ") + word;
  return out;
}

}  // namespace

Task<std::string> vetoHolders(Context ctx) {
  std::vector<std::string> args = {"-NoProfile", "-NonInteractive", "-Command", kVetoEvents};
  std::string powershell = plat::powershellExe();
  const timing::Duration limit = std::chrono::seconds(20);
  RunResult r = co_await run(std::move(ctx), limit, std::move(powershell), std::move(args));
  co_return collapseSpace(r.output);
}

// The freeing step here reports success without looking at any volume, while the holder lookup is
// the real one.
HostVolumes HostVolumes::simple() {
  return {.freeHostVolumes = [](Context, std::string) -> Task<Error> { co_return Error(); },
          .vetoHolders = tools::vetoHolders};
}

Task<std::string> vetoHoldersHost(Context ctx, const HostVolumes& volumes) {
  std::string holders = co_await volumes.vetoHolders(std::move(ctx));
  log::info("export: veto holders", {{"holders", holders}});
  co_return holders;
}

}  // namespace dorv::agent::tools
