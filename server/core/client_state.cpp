/*
 * Builds the account's state in one pass: the settings are read once, then the machines and the
 * sessions the hub visits become JSON objects, and the whole is dumped to text. ClientLive::push
 * compares that text with the last one it sent, so a field that changes by itself would cause a
 * push at each wake-up. nlohmann's objects keep their keys sorted, which gives equal states equal
 * text.
 */
#include "server/core/client_state.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "server/core/device_table.h"

namespace dorv::server {

using nlohmann::json;

namespace {

json deviceJson(const proto::Device& d) {
  json j = {{"busid", d.BusID},       {"instance_id", d.InstanceID}, {"description", d.Description},
            {"bound", d.Bound},       {"attached", d.Attached},      {"policy", d.Policy},
            {"special", d.Special},   {"lenient", d.Lenient},        {"unsharing", d.Unsharing},
            {"port", d.Port},         {"port_shared", d.PortShared}, {"product", d.Product},
            {"classes", d.Classes},   {"media", d.Media},            {"size_gb", d.SizeGB}};
  return j;
}

json machineJson(Hub& hub, const Machine& m, const AccountSettings& settings) {
  proto::Info info;
  // A hello that is empty or does not decode is no error here: the machine is still listed, and
  // its OS comes from the stored record when info.OS is empty.
  if (!m.hello.empty()) (void)dorv::json::decode(m.hello, info);
  json devices = json::array();
  for (const auto& d : devicesOf(m)) devices.push_back(deviceJson(d));
  // A machine without an entry in the settings has both switches reported as false.
  auto sw = settings.machines.find(m.id);
  return {{"id", m.id},
          {"name", m.name},
          {"os", info.OS.empty() ? m.os : info.OS},
          {"version", info.Version},
          {"online", hub.online(m.id)},
          {"last_seen", m.lastHello},
          {"ports", info.Ports},
          {"share_off", sw != settings.machines.end() && sw->second.shareOff},
          {"recv_off", sw != settings.machines.end() && sw->second.recvOff},
          {"devices", std::move(devices)}};
}

// Needs s.traffic to be set, as it is read directly.
json sessionJson(const DeviceSession& s) {
  return {{"id", s.id},
          {"source", s.exporter},
          {"target", s.importer},
          {"busid", s.busid},
          {"files", s.files},
          {"state", s.state},
          {"step", s.step},
          {"error", s.error},
          {"path", s.path},
          {"bytes", s.traffic->bytes},
          {"rate", s.traffic->rate}};
}

}  // namespace

std::string clientStateJson(Hub& hub, const Account& account) {
  const AccountSettings settings = hub.settings(account.id);
  json machines = json::array();
  // When the store cannot list the machines, the state still goes out, with an empty list.
  if (auto list = hub.store().machines(account.id)) {
    for (const auto& m : *list) machines.push_back(machineJson(hub, m, settings));
  }
  json sessions = json::array();
  hub.visitSessions(account.id, [&](const DeviceSession& s) { sessions.push_back(sessionJson(s)); });
  return json{{"account", account.name},
              {"machines", std::move(machines)},
              {"sessions", std::move(sessions)},
              {"settings", settingsJson(settings)}}
      // Agents' texts may hold bytes that are no UTF-8; they must not break the state.
      .dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace dorv::server
