// MicrosoftEdgeWebview2Setup.exe: the WebView2 runtime's bootstrapper. "/silent /install"
// registers the runtime where Edge Update keeps it (the 32-bit view on a 64-bit Windows);
// state/webview.json {"exit": N} makes it fail with that code instead.

#include "platform/sim/json_util.h"
#include "platform/sim/sim_registry.h"
#include "sim/simtool/tool.h"

namespace dorv::simtool {

ToolResult webviewSetup(const ToolCall& call) {
  if (call.args != std::vector<std::string>{"/silent", "/install"}) {
    return ToolResult::fail(1, "", "MicrosoftEdgeWebview2Setup: unsupported command line\n");
  }
  auto doc = call.world.read("webview.json", plat::sim::json::object());
  if (!doc) return stateFailure(call, doc.error());
  if (int code = plat::sim::valueOr(*doc, "exit", 0)) return ToolResult{code, "", ""};
  Error e = plat::sim::SimRegistry(call.world)
                .set(plat::Hive::LocalMachine,
                     "SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}", "pv",
                     plat::RegValue::ofSz("120.0.2210.91"), plat::RegView::Reg32);
  if (e) return stateFailure(call, e);
  return ToolResult::ok();
}

}  // namespace dorv::simtool
