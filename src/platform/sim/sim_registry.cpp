/*
 * Emulates registry reads and writes on one JSON document that maps each hive to a flat table of
 * full key paths. A call first turns its key into one normal form, in which the registry view is
 * already resolved, so later steps need no view. Readers load the document and work on that copy,
 * while writers do all their work inside one update callback, where the injected failures are
 * checked before anything changes. Because the table has no tree, parent and child relations are
 * worked out by comparing path prefixes.
 */
#include "platform/sim/sim_registry.h"

#include <set>

#include "base/bytes.h"
#include "base/strings.h"
#include "platform/sim/json_util.h"
#include "platform/win_errors.h"

namespace dorv::plat::sim {

namespace {

std::string_view hiveName(Hive h) { return h == Hive::LocalMachine ? "HKLM" : "HKCU"; }

// Strips backslashes at both ends and applies the 32-bit view: "\SOFTWARE\Foo\" becomes
// "SOFTWARE\WOW6432Node\Foo". The position 9 is the length of "SOFTWARE\". A path already under
// WOW6432Node is left alone, so it is not redirected twice, and so is the bare key "SOFTWARE". The
// caller's spelling is kept.
std::string normalKey(std::string_view key, RegView view) {
  std::string k(trimRight(key, '\\'));
  while (!k.empty() && k.front() == '\\') k.erase(0, 1);
  std::string upper = toUpper(k);
  if (view == RegView::Reg32 && startsWith(upper, "SOFTWARE\\") && !startsWith(upper, "SOFTWARE\\WOW6432NODE")) {
    k.insert(9, "WOW6432Node\\");
  }
  return k;
}

// Compares without regard to case. The backslash after the ancestor stops partial names from
// matching: "SOFTWARE\Foobar" is not below "SOFTWARE\Foo".
bool isAtOrBelow(std::string_view key, std::string_view ancestor) {
  std::string k = toUpper(key), a = toUpper(ancestor);
  return k == a || startsWith(k, a + "\\");
}

// Adds an empty hive when there is none, so callers can use the result without a null check. In
// the readers this touches just their own copy of the document.
json* hiveOf(json& doc, Hive h) {
  std::string name(hiveName(h));
  if (!findFold(doc, name)) doc[name] = json::object();
  return findFold(doc, name);
}

Error notFound(std::string_view what) {
  return sysError(std::string(what) + ": The system cannot find the file specified.", win::kFileNotFound);
}

// `key` must be in normal form, so a failure meant for the 32-bit view has to spell out
// WOW6432Node. The first entry that matches decides. For example, "HKLM\SOFTWARE\Foo" hits
// SOFTWARE\Foo\Bar in HKLM but not in HKCU.
Error injectedFailure(const json& doc, Hive h, std::string_view key) {
  const json* fail = findFold(doc, "fail");
  if (!fail || !fail->is_object()) return {};
  for (auto it = fail->begin(); it != fail->end(); ++it) {
    std::string_view full = it.key();
    std::string prefix = std::string(hiveName(h)) + "\\";
    if (!startsWith(toUpper(full), prefix)) continue;
    if (!isAtOrBelow(key, full.substr(prefix.size()))) continue;
    long code = win::kAccessDenied;
    // An integer in the file is used as the error code; a value of another kind gives access
    // denied.
    if (it->is_number_integer()) code = it->get<long>();
    return sysError(std::string(full) + ": injected failure", code);
  }
  return {};
}

// The first type name found wins, in the order tested here. A value of the wrong JSON kind makes
// get<>() throw, so this must run inside guarded().
Result<RegValue> fromJson(const json& v) {
  if (const json* sz = findFold(v, "sz")) return RegValue::ofSz(sz->get<std::string>());
  if (const json* m = findFold(v, "multi")) return RegValue::ofMulti(m->get<std::vector<std::string>>());
  if (const json* d = findFold(v, "dword")) return RegValue::ofDword(d->get<uint32_t>());
  if (const json* b = findFold(v, "binary")) {
    auto bytes = hexDecode(b->get<std::string>());
    if (!bytes) return bytes.error();
    return RegValue::ofBinary(*bytes);
  }
  return Error::make("registry.json: a value needs sz, multi, dword or binary");
}

json toJson(const RegValue& v) {
  switch (v.type) {
    case RegValue::Type::Sz: return {{"sz", v.sz}};
    case RegValue::Type::MultiSz: return {{"multi", v.multi}};
    case RegValue::Type::Dword: return {{"dword", v.dword}};
    case RegValue::Type::Binary: return {{"binary", hexEncode(v.binary)}};
  }
  return {};
}

// Turns exceptions from malformed JSON into an Error, so that they do not leave the registry
// methods. The lambda must state its Result type, because both its value and this Error have to
// convert to it.
template <class F>
auto guarded(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const json::exception& e) {
    return Error::make(std::string("registry.json: ") + e.what());
  }
}

}  // namespace

Result<std::optional<RegValue>> SimRegistry::get(Hive hive, std::string_view key, std::string_view value,
                                                 RegView view) {
  auto doc = world_.read("registry.json", json::object());
  if (!doc) return doc.error();
  return guarded([&]() -> Result<std::optional<RegValue>> {
    const json* k = findFold(*hiveOf(*doc, hive), normalKey(key, view));
    // A missing key, a missing value table and a missing value all give an empty optional; an
    // error is kept for content that cannot be read.
    if (!k) return std::optional<RegValue>();
    const json* values = findFold(*k, "values");
    const json* v = values ? findFold(*values, value) : nullptr;
    if (!v) return std::optional<RegValue>();
    auto parsed = fromJson(*v);
    if (!parsed) return parsed.error();
    return std::optional<RegValue>(*parsed);
  });
}

Result<bool> SimRegistry::keyExists(Hive hive, std::string_view key, RegView view) {
  auto doc = world_.read("registry.json", json::object());
  if (!doc) return doc.error();
  std::string k = normalKey(key, view);
  return guarded([&]() -> Result<bool> {
    json* h = hiveOf(*doc, hive);
    // A lookup of the exact path would miss a key that exists just as the parent of a stored one:
    // with SOFTWARE\Foo\Bar stored, SOFTWARE\Foo exists too.
    for (auto it = h->begin(); it != h->end(); ++it) {
      if (isAtOrBelow(it.key(), k)) return true;
    }
    return false;
  });
}

Result<bool> SimRegistry::createKey(Hive hive, std::string_view key, RegView view) {
  bool created = false;
  std::string k = normalKey(key, view);
  Error e = world_.update("registry.json", json::object(), [&](json& doc) -> Error {
    if (Error f = injectedFailure(doc, hive, k)) return f;
    json* h = hiveOf(doc, hive);
    for (auto it = h->begin(); it != h->end(); ++it) {
      // The key exists already, perhaps just through a key below it, so nothing is added and the
      // result is false.
      if (isAtOrBelow(it.key(), k)) return {};
    }
    (*h)[k] = {{"values", json::object()}};
    created = true;
    return {};
  });
  if (e) return e;
  return created;
}

Error SimRegistry::set(Hive hive, std::string_view key, std::string_view value, const RegValue& data,
                       RegView view) {
  std::string k = normalKey(key, view);
  return world_.update("registry.json", json::object(), [&](json& doc) -> Error {
    if (Error f = injectedFailure(doc, hive, k)) return f;
    json* h = hiveOf(doc, hive);
    // Creates the key if it is not stored yet, so a set needs no createKey before it. Content that
    // is not an object is replaced by an empty one, here and for the values below.
    json& entry = (*h)[storedKey(*h, k)];
    if (!entry.is_object()) entry = json::object();
    json& values = entry["values"];
    if (!values.is_object()) values = json::object();
    values[storedKey(values, value)] = toJson(data);
    return {};
  });
}

Error SimRegistry::deleteValue(Hive hive, std::string_view key, std::string_view value, RegView view) {
  std::string k = normalKey(key, view);
  return world_.update("registry.json", json::object(), [&](json& doc) -> Error {
    if (Error f = injectedFailure(doc, hive, k)) return f;
    json* entry = findFold(*hiveOf(doc, hive), k);
    json* values = entry ? findFold(*entry, "values") : nullptr;
    if (!values || !findFold(*values, value)) return notFound(std::string(value));
    // The key's entry stays even when its last value goes, so the key still exists afterwards.
    values->erase(storedKey(*values, value));
    return {};
  });
}

Error SimRegistry::deleteKey(Hive hive, std::string_view key, RegView view) {
  std::string k = normalKey(key, view);
  return world_.update("registry.json", json::object(), [&](json& doc) -> Error {
    if (Error f = injectedFailure(doc, hive, k)) return f;
    json* h = hiveOf(doc, hive);
    // Names are gathered first and erased afterwards, since erasing during the walk would
    // invalidate the iterator. The whole subtree goes: deleting SOFTWARE\Foo also removes
    // SOFTWARE\Foo\Bar.
    std::vector<std::string> doomed;
    for (auto it = h->begin(); it != h->end(); ++it) {
      if (isAtOrBelow(it.key(), k)) doomed.push_back(it.key());
    }
    if (doomed.empty()) return notFound(k);
    for (const auto& d : doomed) h->erase(d);
    return {};
  });
}

Result<std::vector<std::string>> SimRegistry::subkeys(Hive hive, std::string_view key, RegView view) {
  auto doc = world_.read("registry.json", json::object());
  if (!doc) return doc.error();
  std::string k = normalKey(key, view);
  return guarded([&]() -> Result<std::vector<std::string>> {
  std::vector<std::string> out;
  std::set<std::string> seen;  // upper-cased, so two spellings of one key count once
  bool exists = false;
  json* h = hiveOf(*doc, hive);
  for (auto it = h->begin(); it != h->end(); ++it) {
    std::string_view full = it.key();
    if (!isAtOrBelow(full, k)) continue;
    exists = true;
    // This is the key itself, which shows that it exists but adds no child.
    if (full.size() <= k.size() + 1) continue;
    std::string_view rest = k.empty() ? full : full.substr(k.size() + 1);
    // Just the first component below the key counts: for SOFTWARE\Foo, a stored SOFTWARE\Foo\A\B
    // gives "A", even if SOFTWARE\Foo\A has no entry of its own.
    std::string child(rest.substr(0, rest.find('\\')));
    if (seen.insert(toUpper(child)).second) out.push_back(child);
  }
  if (!exists) return notFound(k);
  return out;
  });
}

Result<size_t> SimRegistry::valueCount(Hive hive, std::string_view key, RegView view) {
  auto doc = world_.read("registry.json", json::object());
  if (!doc) return doc.error();
  return guarded([&]() -> Result<size_t> {
    const json* entry = findFold(*hiveOf(*doc, hive), normalKey(key, view));
    if (!entry) return notFound(std::string(key));
    const json* values = findFold(*entry, "values");
    // A stored key without a value table has 0 values, while a key with no entry is a not-found
    // error.
    return values && values->is_object() ? values->size() : size_t{0};
  });
}

}  // namespace dorv::plat::sim
