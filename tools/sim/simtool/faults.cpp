#include "sim/simtool/faults.h"

#include <thread>

#include "base/bytes.h"
#include "base/files.h"
#include "base/strings.h"
#include "platform/sim/json_util.h"

namespace dorv::simtool {

namespace {

using plat::sim::json;
using plat::sim::valueOr;

constexpr auto kLongestHold = std::chrono::seconds(60);

bool matches(std::string_view key, const ToolCall& call) {
  std::vector<std::string> words;
  for (auto& w : split(key, ' ')) {
    if (!w.empty()) words.push_back(w);
  }
  if (words.empty() || !equalFold(words[0], call.tool)) return false;
  // Never moves back, so one argument cannot satisfy two words.
  size_t at = 0;
  for (size_t i = 1; i < words.size(); ++i) {
    bool found = false;
    while (at < call.args.size() && !found) {
      const std::string& a = call.args[at++];
      found = equalFold(a, words[i]) || (startsWith(toLower(a), "name=") && equalFold(a.substr(5), words[i]));
    }
    if (!found) return false;
  }
  return true;
}

}  // namespace

std::optional<ToolResult> injectedFault(const ToolCall& call) {
  std::optional<json> hit;
  Error e = call.world.update("faults.json", json::object(), [&](json& faults) -> Error {
    if (!faults.is_object()) return {};
    for (auto it = faults.begin(); it != faults.end(); ++it) {
      if (!matches(it.key(), call)) continue;
      hit = *it;
      if (int64_t times = valueOr<int64_t>(*it, "times", 0); times > 0) {
        if (times == 1) {
          faults.erase(it);
        } else {
          (*it)["times"] = times - 1;
        }
      }
      return {};
    }
    return {};
  });
  if (e) return stateFailure(call, e);
  if (!hit) return std::nullopt;
  if (int delay = valueOr(*hit, "delay_ms", 0); delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  if (auto gate = valueOr<std::string>(*hit, "hold_until", ""); !gate.empty()) {
    // A test's moment, however long the machine takes to get there; bounded so that a test
    // that never opens the gate cannot leave the tool behind.
    const auto giveUp = std::chrono::steady_clock::now() + kLongestHold;
    while (!fileExists(call.world.statePath(gate)) && std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  if (valueOr(*hit, "run", false)) return std::nullopt;
  std::string out = valueOr<std::string>(*hit, "out", "");
  if (auto hex = valueOr<std::string>(*hit, "out_hex", ""); !hex.empty()) {
    if (auto bytes = hexDecode(hex)) out = std::string(asText(*bytes));
  }
  return ToolResult{valueOr(*hit, "exit", 1), out, valueOr<std::string>(*hit, "err", "")};
}

}  // namespace dorv::simtool
