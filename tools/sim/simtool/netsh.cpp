// netsh.exe: the firewall rules of state/firewall.json, {"rules":[{"name","text","enabled"}]}.

#include "base/strings.h"
#include "platform/sim/json_util.h"
#include "sim/simtool/tool.h"

namespace dorv::simtool {

namespace {

using plat::sim::json;

constexpr const char* kNoMatch = "\r\nNo rules match the specified criteria.\r\n";

// The command line's tail as the agent wrote it. Splitting took the quotes off a rule's
// program path; netsh keeps them, and so does the recorded rule text.
std::string ruleLine(const std::vector<std::string>& args) {
  constexpr std::string_view program = "program=";
  std::vector<std::string> words;
  for (const auto& a : args) {
    const bool path = startsWith(toLower(a), program);
    words.push_back(path ? a.substr(0, program.size()) + "\"" + a.substr(program.size()) + "\"" : a);
  }
  return joined(words);
}

struct RuleCommand {
  std::string verb;  // set, add, delete
  std::string name;
  std::string text;  // after "new" (set) or after the name (add)
};

// "advfirewall firewall <verb> rule name=<N> [new] <text>", from split words or one raw text.
std::optional<RuleCommand> parseRule(const std::string& line) {
  constexpr std::string_view prefix = "advfirewall firewall ";
  if (!startsWith(toLower(line), prefix)) return std::nullopt;
  std::string rest = line.substr(prefix.size());
  size_t sp = rest.find(' ');
  if (sp == std::string::npos) return std::nullopt;
  RuleCommand c{toLower(rest.substr(0, sp)), "", ""};
  rest = rest.substr(sp + 1);
  if (!startsWith(toLower(rest), "rule name=")) return std::nullopt;
  rest = rest.substr(10);
  size_t end = rest.find(' ');
  c.name = rest.substr(0, end);
  if (c.name.size() >= 2 && c.name.front() == '"' && c.name.back() == '"') c.name = c.name.substr(1, c.name.size() - 2);
  c.text = end == std::string::npos ? "" : rest.substr(end + 1);
  if (c.verb == "set") {
    if (!startsWith(toLower(c.text), "new ")) return std::nullopt;
    c.text = c.text.substr(4);
  }
  return c;
}

}  // namespace

ToolResult netsh(const ToolCall& call) {
  auto cmd = parseRule(ruleLine(call.args));
  if (!cmd || (cmd->verb != "set" && cmd->verb != "add" && cmd->verb != "delete")) {
    return ToolResult::fail(1, "simtool netsh: unsupported command: " + joined(call.args) + "\r\n");
  }
  ToolResult result;
  Error e = call.world.update("firewall.json", json{{"rules", json::array()}}, [&](json& fw) -> Error {
    json& rules = fw["rules"];
    if (!rules.is_array()) rules = json::array();
    std::vector<size_t> matching;
    for (size_t i = 0; i < rules.size(); ++i) {
      if (equalFold(plat::sim::valueOr<std::string>(rules[i], "name", ""), cmd->name)) matching.push_back(i);
    }
    if (cmd->verb == "add") {
      rules.push_back({{"name", cmd->name}, {"text", cmd->text}, {"enabled", true}});  // duplicates allowed
      result = ToolResult::ok("Ok.\r\n\r\n");
      return {};
    }
    if (matching.empty()) {
      result = ToolResult::fail(1, kNoMatch);
      return {};
    }
    if (cmd->verb == "delete") {
      for (auto it = matching.rbegin(); it != matching.rend(); ++it) rules.erase(*it);
      result = ToolResult::ok("\r\nDeleted " + std::to_string(matching.size()) + " rule(s).\r\nOk.\r\n\r\n");
      return {};
    }
    for (size_t i : matching) {
      if (equalFold(cmd->text, "enable=no")) {
        rules[i]["enabled"] = false;
      } else {
        rules[i]["text"] = cmd->text;
      }
    }
    result = ToolResult::ok("\r\nUpdated " + std::to_string(matching.size()) + " rule(s).\r\nOk.\r\n\r\n");
    return {};
  });
  if (e) return stateFailure(call, e);
  return result;
}

}  // namespace dorv::simtool
