#include "app/service/window_program.h"

#include "agent/window_client/client_swap.h"
#include "base/log.h"
#include "base/paths.h"
#include "proto/build_settings.h"

namespace dorv::app {

// No build carries the window program yet: the tray program's build will embed it here.
std::string_view embeddedWindowProgram() { return {}; }

void syncClient(std::string_view embedded, const std::string& agentPath) {
  if (embedded.empty() || agentPath.empty()) return;
  const std::string target = joinPath(fromPath(toPath(agentPath).parent_path()), "dorv.exe");
  auto replaced = agent::SwapClient(target, embedded);
  if (!replaced) {
    log::warn("window update", {{"file", target}, {"err", replaced.error()}});
  } else if (*replaced) {
    log::info("window updated with the agent", {{"file", target}, {"version", std::string(proto::kVersion)}});
  }
}

}  // namespace dorv::app
