#pragma once

// What a page needs for a native function bound under `name`: the function returning a promise,
// over a DevTools binding that carries each call out, and the settling of that promise.

#include <string>

namespace dorv::tray::chromium {

// The DevTools binding a call of `name` goes out through, as JSON {id, command, argument}.
std::string bindingOf(const std::string& name);
// The script that defines `name` in every new document.
std::string bridgeScript(const std::string& name);
// The expression that resolves (or rejects, with `text`) the page's call `id`.
std::string settleExpression(const std::string& name, long long id, bool resolved, const std::string& text);

}  // namespace dorv::tray::chromium
