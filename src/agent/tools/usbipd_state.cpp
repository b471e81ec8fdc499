/*
 * Decodes the state document into StateEntry values and derives the lists the callers need from
 * them. parseState is strict: one malformed device fails the whole document, so a caller never
 * works with a partial list. devicesOf, persistedIdsOf and bindingsOf then filter the entries, by
 * bus id for plugged-in devices and by persisted GUID for bound ones.
 */
#include "agent/tools/usbipd_state.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/strings.h"

namespace dorv::agent::tools {

namespace {

using nlohmann::json;

// Needs a JSON object, which the callers check first, because key() throws on other types. The
// pointer leads into that object and is valid only as long as it lives. A key that is present with
// null gives a pointer to the null, not nullptr.
const json* findFold(const json& object, std::string_view key) {
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (equalFold(it.key(), key)) return &*it;
  }
  return nullptr;
}

// Absent and null are both "no value"; any other type is a broken document.
Result<std::optional<std::string>> optionalText(const json& object, std::string_view key) {
  const json* v = findFold(object, key);
  if (!v || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return Error::make(fmt::format("{}: not a text", key));
  return std::optional<std::string>(v->get<std::string>());
}

// For fields where a missing value means nothing special: absent and null both become empty text.
Result<std::string> text(const json& object, std::string_view key) {
  auto v = optionalText(object, key);
  if (!v) return v.error();
  return v->value_or("");
}

Result<StateEntry> entryOf(const json& device) {
  if (!device.is_object()) return Error::make("device: not an object");
  StateEntry e;
  auto busId = optionalText(device, "BusId");
  auto client = optionalText(device, "ClientIPAddress");
  auto description = text(device, "Description");
  auto instanceId = text(device, "InstanceId");
  auto guid = optionalText(device, "PersistedGuid");
  // All five fields are read before any is checked, and the first error in this order is returned.
  // The dereferences below rely on this loop having ruled out an error in each of them.
  for (const Error& err :
       {busId.error(), client.error(), description.error(), instanceId.error(), guid.error()}) {
    if (err) return err;
  }
  return StateEntry{*busId, *client, *description, *instanceId, *guid};
}

}  // namespace

Result<std::vector<StateEntry>> parseState(std::string_view document) {
  // With exceptions off a syntax error gives a discarded value, which the next line turns into an
  // error.
  json doc = json::parse(document, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Error::make("not a JSON document");
  if (!doc.is_object()) return Error::make("not a JSON object");
  std::vector<StateEntry> entries;
  const json* devices = findFold(doc, "Devices");
  // No "Devices" key, or a null one, is an empty list and not an error.
  if (!devices || devices->is_null()) return entries;
  if (!devices->is_array()) return Error::make("Devices: not a list");
  for (const json& device : *devices) {
    auto entry = entryOf(device);
    if (!entry) return entry.error();
    entries.push_back(std::move(*entry));
  }
  return entries;
}

std::vector<proto::Device> devicesOf(const std::vector<StateEntry>& entries) {
  std::vector<proto::Device> out;
  for (const StateEntry& e : entries) {
    // A bound but unplugged device, with a null bus id and a GUID, is left out here but kept by
    // bindingsOf.
    if (!e.busId) continue;
    proto::Device d;
    d.BusID = *e.busId;
    d.InstanceID = e.instanceId;
    d.Description = e.description;
    // Having a value is what counts, so even an empty GUID text means bound and an empty client
    // address means attached.
    d.Bound = e.persistedGuid.has_value();
    d.Attached = e.clientIP.has_value();
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<std::string> persistedIdsOf(const std::vector<StateEntry>& entries) {
  std::vector<std::string> out;
  for (const StateEntry& e : entries) {
    // A bound entry with no instance id is skipped, as there would be nothing to return for it.
    if (e.persistedGuid && !e.instanceId.empty()) out.push_back(e.instanceId);
  }
  return out;
}

std::vector<Binding> bindingsOf(const std::vector<StateEntry>& entries) {
  std::vector<Binding> out;
  for (const StateEntry& e : entries) {
    // Unlike persistedIdsOf this keeps entries with an empty instance id, since the GUID still
    // identifies the binding.
    if (e.persistedGuid) out.push_back({e.busId.value_or(""), e.instanceId, *e.persistedGuid, ""});
  }
  return out;
}

}  // namespace dorv::agent::tools
