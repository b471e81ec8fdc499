// icacls.exe, rundll32.exe and notepad.exe: they only record what they were asked.

#include "base/strings.h"
#include "platform/sim/json_util.h"
#include "sim/simtool/tool.h"

namespace dorv::simtool {

using plat::sim::json;

// Each call is kept whole under its target path: `icacls C:\d /grant u:F` stores "C:\d" with the
// list ["/grant", "u:F"]. The words after the path are not checked.
ToolResult icacls(const ToolCall& call) {
  // A target and at least one more word are needed. The message goes out on standard output, while
  // the two tools below refuse on standard error.
  if (call.args.size() < 2) return ToolResult::fail(87, "simtool icacls: unsupported command: " + joined(call.args) + "\r\n");
  const std::string& target = call.args[0];
  std::vector<std::string> grants(call.args.begin() + 1, call.args.end());
  Error e = call.world.update("acl.json", json::object(), [&](json& acl) -> Error {
    // Assignment replaces the target's earlier record, so acl.json shows the last call for a path,
    // not the sum of them.
    acl[target] = {{"icacls", grants}};
    return {};
  });
  if (e) return stateFailure(call, e);
  return ToolResult::ok("processed file: " + target + "\r\nSuccessfully processed 1 files; Failed processing 0 files\r\n");
}

ToolResult rundll32(const ToolCall& call) {
  if (call.args.size() != 2 || !equalFold(call.args[0], "url.dll,FileProtocolHandler")) {
    return ToolResult::fail(1, "", "simtool rundll32: unsupported command: " + joined(call.args) + "\n");
  }
  // Shares opened.log with notepad; the "by" field tells the two apart.
  if (Error e = call.world.appendLine("opened.log", json{{"by", "rundll32"}, {"target", call.args[1]}}.dump())) {
    return stateFailure(call, e);
  }
  return ToolResult::ok();
}

ToolResult notepad(const ToolCall& call) {
  if (call.args.size() != 1) return ToolResult::fail(1, "", "simtool notepad: one file expected\n");
  if (Error e = call.world.appendLine("opened.log", json{{"by", "notepad"}, {"target", call.args[0]}}.dump())) {
    return stateFailure(call, e);
  }
  return ToolResult::ok();
}

std::string joined(const std::vector<std::string>& args) {
  std::string line;
  // The space goes in front of a word once the line has text, so no space trails: {"a", "b"} gives
  // "a b".
  for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
  return line;
}

ToolResult stateFailure(const ToolCall& call, const Error& e) {
  return ToolResult::fail(1, "", "simtool " + call.tool + ": " + e.message() + "\n");
}

}  // namespace dorv::simtool
