#include "app/service/window_program.h"

#include "agent/window_client/client_swap.h"
#include "agent/window_client/client_watch.h"
#include "agent/window_client/stale_windows.h"
#include "base/log.h"
#include "base/offload.h"
#include "base/paths.h"
#include "proto/build_settings.h"

namespace dorv::app {

namespace {

using namespace std::chrono_literals;

// A replaced program's instances get time to restart by themselves (they watch their file).
constexpr auto kAfterReplacement = 40s;
constexpr auto kOtherwise = 5s;

}  // namespace

std::optional<StaleWindowRestart> syncClient(std::string_view embedded, const std::string& agentPath) {
  if (embedded.empty() || agentPath.empty()) return std::nullopt;
  const std::string target = joinPath(fromPath(toPath(agentPath).parent_path()), "dorv.exe");
  agent::WatchClient(target, embedded);
  const auto noted = std::chrono::system_clock::now();
  auto replaced = agent::SwapClient(target, embedded);
  if (!replaced) {
    log::warn("window update", {{"file", target}, {"err", replaced.error()}});
  } else if (*replaced) {
    log::info("window updated with the agent", {{"file", target}, {"version", std::string(proto::kVersion)}});
  }
  if (agent::ClientState(target, embedded) != proto::kVersion) return std::nullopt;
  if (replaced && *replaced) return StaleWindowRestart{target, noted, kAfterReplacement};
  return StaleWindowRestart{target, {}, kOtherwise};
}

Task<void> restartStaleWindows(Context ctx, StaleWindowRestart restart, std::chrono::milliseconds endWait) {
  if (co_await sleepFor(ctx, restart.after)) co_return;
  // A copy: a service stop that runs out of time destroys this frame while the lane thread
  // still runs.
  auto restartOld = [restart, endWait] { agent::RestartStaleWindows(restart.program, restart.since, endWait); };
  co_await offload(Lane::MayHang, restartOld);
}

}  // namespace dorv::app
