/*
 * Turns a File into indented JSON text and back. Writing leaves out single fields that hold their
 * default, and reading leaves a field at its default when the key is missing, so the two
 * directions agree. decode is strict: it reads single fields through take and each component
 * through decodeState, and returns the first error instead of a partial result. Parse wraps decode
 * and trades the error for empty values.
 */
#include "compstate/components_file.h"

#include <nlohmann/json.hpp>

#include <limits>
#include <type_traits>

#include "base/json_text.h"
#include "base/strings.h"

namespace dorv::compstate {

namespace {

using ordered = nlohmann::ordered_json;
using nlohmann::json;

// Walks the keys because a lookup by key would be exact. A null value counts as absent, and when
// two spellings of a key both hold values, the first in the object's sorted order is used.
const json* member(const json& object, std::string_view key) {
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (equalFold(it.key(), key) && !it->is_null()) return &*it;
  }
  return nullptr;
}

// Whether `v` is an integer that T holds: a fraction or a number out of range would be cut or,
// for a float, converted with undefined behaviour.
template <class T>
bool holdsInteger(const json& v) {
  // Non-negative numbers parse as unsigned, so this test comes first: read as int64_t, a value
  // above its maximum would not survive. For an int, 2147483648 exceeds 2147483647 and is refused.
  if (v.is_number_unsigned()) return v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<T>::max());
  if (!v.is_number_integer()) return false;
  auto i = v.get<int64_t>();
  return i >= std::numeric_limits<T>::min() && i <= std::numeric_limits<T>::max();
}

// Reads `key` into `out` when present; a value of another type is the error.
template <class T>
Error take(const json& object, std::string_view key, T& out) {
  const json* v = member(object, key);
  if (!v) return {};
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    if (!holdsInteger<T>(*v)) return errorf("components file: {} has the wrong type", key);
  }
  try {
    out = v->get<T>();
  } catch (const json::exception&) {
    return errorf("components file: {} has the wrong type", key);
  }
  return {};
}

ordered encodeState(const CompState& c) {
  ordered o = ordered::object();
  if (!c.state.empty()) o["state"] = c.state;
  if (!c.error.empty()) o["error"] = c.error;
  if (!c.stage.empty()) o["stage"] = c.stage;
  if (c.since) o["since"] = c.since;
  if (c.tries) o["tries"] = c.tries;
  if (c.next) o["next"] = c.next;
  if (c.force) o["force"] = true;
  if (!c.prev.empty()) o["prev"] = c.prev;
  if (c.takeover) o["takeover"] = true;
  if (c.pend) o["pend"] = true;
  return o;
}

Error decodeState(const json& o, CompState& c) {
  if (!o.is_object()) return Error::make("components file: a component is not an object");
  // The list runs each take, left to right, before the loop looks at a result, so fields after a
  // bad one are filled too; the first error in this order is returned.
  for (Error e : {take(o, "state", c.state), take(o, "error", c.error), take(o, "stage", c.stage),
                  take(o, "since", c.since), take(o, "tries", c.tries), take(o, "next", c.next),
                  take(o, "force", c.force), take(o, "prev", c.prev), take(o, "takeover", c.takeover),
                  take(o, "pend", c.pend)}) {
    if (e) return e;
  }
  return {};
}

}  // namespace

std::string encode(const File& file) {
  ordered o = ordered::object();
  if (!file.stamp.empty()) o["stamp"] = file.stamp;
  if (!file.checked.empty()) o["checked"] = file.checked;
  if (file.boot) o["boot"] = file.boot;
  ordered components = ordered::object();
  for (const auto& [name, c] : file.components) components[name] = encodeState(c);
  o["components"] = std::move(components);
  if (!file.off.empty()) {
    ordered off = ordered::object();
    for (const auto& [name, on] : file.off) off[name] = on;
    o["off"] = std::move(off);
  }
  // Errors carry what tools printed, which need not be UTF-8.
  return jsonText(o, 2) + "\n";
}

Result<File> decode(std::string_view bytes) {
  // With exceptions off, a syntax error comes back as a discarded value.
  json doc = json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (doc.is_discarded()) return Error::make("components file: not valid JSON");
  if (!doc.is_object()) return Error::make("components file: not a JSON object");
  File file;
  for (Error e : {take(doc, "stamp", file.stamp), take(doc, "checked", file.checked),
                  take(doc, "boot", file.boot)}) {
    if (e) return e;
  }
  if (const json* components = member(doc, "components")) {
    if (!components->is_object()) return Error::make("components file: components is not an object");
    for (const auto& [name, c] : components->items()) {
      // The record is created under its name before it is read, so an empty object still makes a
      // known component.
      if (Error e = decodeState(c, file.components[name])) return e;
    }
  }
  if (const json* off = member(doc, "off")) {
    if (!off->is_object()) return Error::make("components file: off is not an object");
    for (const auto& [name, on] : off->items()) {
      if (!on.is_boolean()) return Error::make("components file: off has the wrong type");
      // Only true entries are kept: a name stored with false reads like a missing one.
      if (on.get<bool>()) file.off[name] = true;
    }
  }
  return file;
}

// One field of the wrong type empties all three values, the readable ones included.
Parsed Parse(std::string_view bytes) {
  auto file = decode(bytes);
  if (!file) return {};
  return {file->stamp, file->checked, std::move(file->components)};
}

}  // namespace dorv::compstate
