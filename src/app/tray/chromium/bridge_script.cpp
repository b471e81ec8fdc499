#include "app/tray/chromium/bridge_script.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

namespace dorv::tray::chromium {

namespace {

std::string settlerOf(const std::string& name) { return "__dorvSettle_" + name; }
std::string quoted(const std::string& text) { return nlohmann::json(text).dump(); }

}  // namespace

std::string bindingOf(const std::string& name) { return "__dorvBinding_" + name; }

std::string bridgeScript(const std::string& name) {
  return fmt::format(R"js((() => {{
  const pending = new Map();
  let next = 0;
  Object.defineProperty(window, {settler}, {{value: (id, resolved, text) => {{
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    resolved ? call.resolve(text) : call.reject(text);
  }}}});
  Object.defineProperty(window, {name}, {{value: (command, argument) => new Promise((resolve, reject) => {{
    const id = ++next;
    pending.set(id, {{resolve, reject}});
    window[{binding}](JSON.stringify({{id, command: String(command), argument: String(argument)}}));
  }})}});
}})();)js",
                     fmt::arg("settler", quoted(settlerOf(name))), fmt::arg("name", quoted(name)),
                     fmt::arg("binding", quoted(bindingOf(name))));
}

std::string settleExpression(const std::string& name, long long id, bool resolved, const std::string& text) {
  return fmt::format("window[{}]({}, {}, {})", quoted(settlerOf(name)), id, resolved ? "true" : "false", quoted(text));
}

}  // namespace dorv::tray::chromium
