#include "agent/hazards/hazards.h"

#include <algorithm>

#include "agent/tools/run.h"
#include "agent/tools/tool_paths.h"
#include "base/files.h"
#include "base/log.h"
#include "base/offload.h"
#include "base/strings.h"
#include "platform/host.h"
#include "platform/process_runner.h"

namespace dorv::agent {

namespace {

using namespace std::chrono_literals;

constexpr auto kToolLimit = 60s;
constexpr uint32_t kLastBuildWithoutPnputilDisable = 19040;

std::vector<std::string> psCommand(std::string script) {
  return {"-NoProfile", "-NonInteractive", "-Command", std::move(script)};
}

std::string psQuoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

uint32_t windowsBuild() {
  auto v = plat::host().sysInfo->osVersion();
  return v ? v->build : 0;
}

}  // namespace

const std::vector<Hazard>& hazardList() {
  static const std::vector<Hazard> list = {
      {"USB\\VID_1462&PID_7D70\\",
       "MSI Mystic Light RGB controller: BSOD 0x9F on power-down (000-008, 4 dumps 15-30.10.2026)"}};
  return list;
}

DisableCommand disableDeviceCmd(uint32_t build, const std::string& instanceId) {
  if (build > kLastBuildWithoutPnputilDisable) {
    return {tools::systemExe("pnputil.exe"), {"/disable-device", instanceId}};
  }
  return {plat::powershellExe(),
          psCommand("Disable-PnpDevice -InstanceId " + psQuoted(instanceId) + " -Confirm:$false -EA Stop")};
}

Task<void> DisableHazards(Context ctx, std::string donePath) {
  if (donePath.empty()) co_return;
  auto readDone = [donePath] {
    auto text = readFile(donePath);
    return text ? fields(*text) : std::vector<std::string>();
  };
  std::vector<std::string> done = co_await offload(readDone);
  auto findBuild = [] { return windowsBuild(); };
  const uint32_t build = co_await offload(findBuild);
  for (const auto& hazard : hazardList()) {
    auto present = co_await tools::run(
        ctx, kToolLimit, plat::powershellExe(),
        psCommand("(Get-PnpDevice -PresentOnly -InstanceId '" + hazard.prefix + "*' -EA SilentlyContinue).InstanceId"));
    if (present.err) continue;
    for (const auto& id : fields(present.output)) {
      if (std::find(done.begin(), done.end(), id) != done.end()) continue;
      auto cmd = disableDeviceCmd(build, id);
      auto disabled = co_await tools::run(ctx, kToolLimit, cmd.program, cmd.args);
      if (disabled.err) {
        log::error("dangerous device NOT disabled", {{"device", id}, {"why", hazard.reason}, {"err", disabled.err}});
        continue;
      }
      log::warn("dangerous device disabled", {{"device", id}, {"why", hazard.reason}});
      done.push_back(id);
      std::string text;
      for (const auto& d : done) text += (text.empty() ? "" : "\n") + d;
      // Written at once: a record lost now only means the device is disabled again next time.
      auto write = [donePath, text] { return writeReadable(donePath, text); };
      (void)co_await offload(write);
    }
  }
}

}  // namespace dorv::agent
