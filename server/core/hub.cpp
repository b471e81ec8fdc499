#include "server/core/hub.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include <chrono>

#include "base/crypto.h"
#include "base/log.h"
#include "base/strings.h"

namespace dorv::server {

using nlohmann::json;
using net::server::WebSocket;

namespace {

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

std::string message(std::string type, json fields = json::object()) {
  fields["v"] = 1;
  fields["type"] = std::move(type);
  return fields.dump();
}

std::string errorBody(const std::string& code) { return json{{"error", code}}.dump(); }

// Text of a member matched without letter case; empty when missing or not text.
std::string textOf(const json& object, std::string_view key) {
  if (!object.is_object()) return {};
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (equalFold(it.key(), key) && it->is_string()) return it->get<std::string>();
  }
  return {};
}

int64_t intOf(const json& object, std::string_view key) {
  if (!object.is_object()) return 0;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (equalFold(it.key(), key) && it->is_number_integer()) return it->get<int64_t>();
  }
  return 0;
}

const json* memberOf(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (equalFold(it.key(), key)) return &*it;
  }
  return nullptr;
}

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Hub::Hub(asio::any_io_executor executor, Store& store, HubOptions options)
    : executor_(std::move(executor)), store_(store), options_(std::move(options)) {}

const AgentLink* Hub::agent(const std::string& machine) const {
  auto it = agents_.find(machine);
  return it == agents_.end() ? nullptr : &it->second;
}

void Hub::disconnect(const std::string& machine) {
  if (auto it = agents_.find(machine); it != agents_.end()) it->second.ws->abort();
}

Task<Error> Hub::sendTo(const std::string& machine, const std::string& text) {
  auto it = agents_.find(machine);
  if (it == agents_.end()) co_return errorf("machine {} is offline", machine);
  auto ws = it->second.ws;  // the link may go while we send
  co_return co_await ws->sendText(text);
}

Task<void> Hub::serveAgent(Machine machine, std::shared_ptr<WebSocket> ws) {
  if (auto old = agents_.find(machine.id); old != agents_.end()) {
    // A new connection replaces a stale one of the same machine.
    old->second.ws->abort();
    agentGone(machine.id, old->second.serial);
  }
  uint64_t serial = nextSerial_++;
  AgentLink& fresh = agents_[machine.id];
  fresh = AgentLink();
  fresh.machine = machine.id;
  fresh.ws = ws;
  fresh.serial = serial;
  log::info("agent connected", {{"machine", machine.id}, {"remote", ws->remoteAddress()}});
  for (;;) {
    auto received = co_await ws->read();
    if (!received) {
      log::info("agent disconnected", {{"machine", machine.id}, {"err", received.error()}});
      break;
    }
    if (received->binary) continue;
    auto link = agents_.find(machine.id);
    if (link == agents_.end() || link->second.serial != serial) break;
    co_await onMessage(link->second, received->data);
  }
  agentGone(machine.id, serial);
}

Task<void> Hub::onMessage(AgentLink& link, const std::string& text) {
  json msg = json::parse(text, nullptr, false);
  if (!msg.is_object()) {
    log::warn("agent sent a malformed message", {{"machine", link.machine}});
    co_return;
  }
  std::string type = textOf(msg, "type");
  std::string machine = link.machine;
  if (type == "hello") {
    co_await onHello(link, text);
  } else if (type == "inventory") {
    const json* devices = memberOf(msg, "devices");
    Error err = store_.saveInventory(machine, devices && devices->is_array() ? devices->dump() : "[]");
    if (err) log::warn("saving an inventory", {{"machine", machine}, {"err", err}});
  } else if (type == "session.state") {
    co_await onSessionState(link, textOf(msg, "session"), intOf(msg, "gen"), textOf(msg, "state"));
  } else if (type == "stream.want") {
    co_await onStreamWant(link, textOf(msg, "session"), textOf(msg, "stream"), intOf(msg, "gen"));
  } else if (type == "agent.restarting") {
    json fields = {{"body", textOf(msg, "body")}};
    co_await sendTo(machine, message("agent.restarting.ok", std::move(fields)));
  }
}

Task<void> Hub::onHello(AgentLink& link, const std::string& text) {
  json msg = json::parse(text, nullptr, false);
  const json* infoPtr = memberOf(msg, "info");
  json info = infoPtr && infoPtr->is_object() ? *infoPtr : json::object();
  link.e2e = textOf(info, "e2e");
  link.lanCert = textOf(info, "lan_cert");
  link.lanPeer = textOf(info, "lan_peer");
  link.lanPort = intOf(info, "lan_port");
  link.lanAddrs.clear();
  if (const json* addrs = memberOf(info, "lan_addrs"); addrs && addrs->is_array()) {
    for (const auto& a : *addrs) {
      if (a.is_string()) link.lanAddrs.push_back(a.get<std::string>());
    }
  }
  std::string machineId = link.machine;
  if (Error err = store_.saveHello(machineId, textOf(info, "name"), textOf(info, "hw"), link.e2e,
                                   info.dump(), unixNow())) {
    log::warn("saving a hello", {{"machine", machineId}, {"err", err}});
  }
  auto machine = store_.machine(machineId);
  if (!machine) co_return;
  bool first = !link.helloSeen;
  link.helloSeen = true;

  if (first) {
    json welcome = {{"machine", machine->id}, {"name", machine->name}, {"roles", true}};
    if (auto owner = store_.account(machine->account)) welcome["account"] = owner->name;
    if (options_.relay) {
      welcome["relays"] = json::array({{{"name", "builtin"}, {"url", options_.publicUrl}}});
    }
    co_await sendTo(machineId, message("welcome", std::move(welcome)));
  }

  // Sessions this agent was awaited for: held ones are restored, the others end.
  std::vector<std::pair<std::string, int64_t>> held;
  if (const json* list = memberOf(msg, "held"); list && list->is_array()) {
    for (const auto& h : *list) held.emplace_back(textOf(h, "session"), intOf(h, "gen"));
  }
  std::vector<std::string> restored, lost;
  for (auto& [id, s] : sessions_) {
    if (!s.awaiting.count(machineId)) continue;
    bool holds = false;
    for (const auto& [hid, hgen] : held) holds = holds || (hid == id && hgen == s.gen);
    (holds ? restored : lost).push_back(id);
  }
  for (const auto& id : restored) {
    auto s = sessions_.find(id);
    if (s == sessions_.end()) continue;
    s->second.awaiting.erase(machineId);
    log::info("session restored", {{"session", id}, {"machine", machineId}});
    json fields = {{"session", id}, {"gen", s->second.gen}};
    co_await sendTo(machineId, message("session.restored", std::move(fields)));
  }
  for (const auto& id : lost) co_await endSession(id, true);
}

Task<Hub::Answer> Hub::connect(const Account& account, const std::string& busid,
                               const std::string& exporter, const std::string& importer) {
  auto source = store_.machine(exporter);
  auto target = store_.machine(importer);
  if (!source || source->removed || source->account != account.id) {
    co_return Answer{404, errorBody("machine not found")};
  }
  if (!target || target->removed || target->account != account.id) {
    co_return Answer{404, errorBody("target machine not found")};
  }
  if (busid.empty() || exporter == importer) co_return Answer{400, errorBody("bad request")};
  if (!online(exporter) || !online(importer)) co_return Answer{409, errorBody("offline")};
  for (const auto& [id, s] : sessions_) {
    if (s.exporter == exporter && s.busid == busid) co_return Answer{409, errorBody("busy")};
  }
  DeviceSession s;
  s.id = randomHex(12);
  // Generations only grow, also across restarts of the server.
  s.gen = std::max<int64_t>(lastGen_ + 1, std::chrono::duration_cast<std::chrono::microseconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count());
  lastGen_ = s.gen;
  s.account = account.id;
  s.exporter = exporter;
  s.importer = importer;
  s.busid = busid;
  s.lanKey = randomHex(32);
  if (options_.relay) s.relayTicket = randomHex(16);
  json devices = json::parse(source->inventory.empty() ? "[]" : source->inventory, nullptr, false);
  if (devices.is_array()) {
    for (const auto& d : devices) {
      if (textOf(d, "busid") == busid) s.model = textOf(d, "model");
    }
  }
  std::string peerKey = agents_.at(importer).e2e;
  std::string id = s.id;
  int64_t gen = s.gen;
  std::string lanKey = s.lanKey;
  sessions_.emplace(id, std::move(s));
  log::info("session export", {{"session", id}, {"exporter", exporter}, {"importer", importer},
                               {"busid", busid}});
  json fields = {{"session", id}, {"gen", gen}, {"busid", busid}, {"lan", {{"key", lanKey}}}};
  if (!peerKey.empty()) fields["peer"] = peerKey;
  if (Error err = co_await sendTo(exporter, message("session.export", std::move(fields)))) {
    sessions_.erase(id);
    co_return Answer{409, errorBody("offline")};
  }
  co_return Answer{200, json{{"id", id}}.dump()};
}

Task<void> Hub::onSessionState(AgentLink& link, const std::string& session, int64_t gen,
                               const std::string& state) {
  auto it = sessions_.find(session);
  if (it == sessions_.end() || it->second.gen != gen) co_return;  // stale or unknown
  DeviceSession& s = it->second;
  if (link.machine != s.exporter && link.machine != s.importer) co_return;
  if (state != "path" && state != "bytes") s.state = state;
  if (state == "failed" || state == "detached") {
    co_await endSession(session, state == "failed");
  } else if (state == "exporter_ready" && link.machine == s.exporter && !s.attached) {
    co_await sendAttach(s);
  }
}

Task<void> Hub::sendAttach(DeviceSession& s) {
  s.attached = true;
  const AgentLink* exporter = agent(s.exporter);
  if (!exporter) {
    co_await endSession(s.id, true);
    co_return;
  }
  json lan = {{"key", s.lanKey}};
  if (!exporter->lanAddrs.empty()) lan["addrs"] = exporter->lanAddrs;
  if (exporter->lanPort) lan["port"] = exporter->lanPort;
  if (!exporter->lanCert.empty()) lan["cert"] = exporter->lanCert;
  if (!exporter->lanPeer.empty()) lan["peer"] = exporter->lanPeer;
  json fields = {{"session", s.id}, {"gen", s.gen}, {"busid", s.busid}, {"lan", std::move(lan)}};
  if (!s.model.empty()) fields["model"] = s.model;
  if (!exporter->e2e.empty()) fields["peer"] = exporter->e2e;
  if (!s.relayTicket.empty()) {
    fields["relay"] = {{"name", "builtin"}, {"url", options_.publicUrl}, {"ticket", s.relayTicket}};
  }
  std::string id = s.id;
  if (co_await sendTo(s.importer, message("session.attach", std::move(fields)))) {
    co_await endSession(id, true);
  }
}

Task<void> Hub::endSession(const std::string& id, bool force) {
  auto it = sessions_.find(id);
  if (it == sessions_.end()) co_return;
  DeviceSession s = std::move(it->second);
  sessions_.erase(it);
  log::info("session ended", {{"session", id}, {"state", s.state}});
  std::string detach = message("session.detach", {{"session", id}, {"force", force}});
  for (const auto& machine : {s.exporter, s.importer}) {
    if (online(machine)) co_await sendTo(machine, detach);
  }
}

Task<Hub::Answer> Hub::disconnectSession(const Account& account, const std::string& session) {
  auto it = sessions_.find(session);
  if (it == sessions_.end() || it->second.account != account.id) {
    co_return Answer{404, errorBody("session not found")};
  }
  co_await endSession(session, false);
  co_return Answer{200, json{{"id", session}}.dump()};
}

Task<Hub::Answer> Hub::share(const Account& account, const std::string& machine,
                             const std::string& busid, bool on) {
  auto m = store_.machine(machine);
  if (!m || m->removed || m->account != account.id) co_return Answer{404, errorBody("machine not found")};
  if (!online(machine)) co_return Answer{409, errorBody("offline")};
  json fields = {{"busid", busid}};
  co_await sendTo(machine, message(on ? "device.share" : "device.unshare", std::move(fields)));
  co_return Answer{200, json::object().dump()};
}

std::string Hub::stateJson(const Account& account) {
  json machines = json::array();
  auto list = store_.machines(account.id);
  if (list) {
    for (const auto& m : *list) {
      json devices = json::parse(m.inventory.empty() ? "[]" : m.inventory, nullptr, false);
      if (!devices.is_array()) devices = json::array();
      machines.push_back({{"id", m.id}, {"name", m.name}, {"os", m.os}, {"online", online(m.id)},
                          {"devices", std::move(devices)}});
    }
  }
  json sessions = json::array();
  for (const auto& [id, s] : sessions_) {
    if (s.account != account.id) continue;
    sessions.push_back({{"id", id}, {"source", s.exporter}, {"target", s.importer},
                        {"busid", s.busid}, {"state", s.state}});
  }
  return json{{"machines", std::move(machines)}, {"sessions", std::move(sessions)}}.dump();
}

void Hub::agentGone(const std::string& machine, uint64_t serial) {
  auto it = agents_.find(machine);
  if (it == agents_.end() || it->second.serial != serial) return;
  agents_.erase(it);
  // Its sessions wait for its next hello to hold them; a time limit ends the wait.
  for (auto& [id, s] : sessions_) {
    if (s.exporter != machine && s.importer != machine) continue;
    s.awaiting[machine] = timing::Clock::now();
    asio::co_spawn(executor_, expireAwaiting(id, machine), asio::detached);
  }
}

Task<void> Hub::expireAwaiting(std::string session, std::string machine) {
  asio::steady_timer timer(executor_, timing::scaled(options_.heldTimeout));
  co_await timer.async_wait(kAsTuple);
  auto it = sessions_.find(session);
  if (it == sessions_.end() || !it->second.awaiting.count(machine)) co_return;
  log::info("session dropped: agent did not come back", {{"session", session}, {"machine", machine}});
  co_await endSession(session, true);
}

Task<void> Hub::onStreamWant(AgentLink& link, const std::string& session, const std::string& stream,
                             int64_t gen) {
  auto it = sessions_.find(session);
  if (it == sessions_.end() || it->second.gen != gen || it->second.importer != link.machine ||
      it->second.relayTicket.empty()) {
    co_return;
  }
  auto waiting = relayStreams_.find(stream);
  if (waiting == relayStreams_.end() || waiting->second.session != session) co_return;
  std::string ticket = randomHex(16);
  exporterTickets_[ticket] = stream;
  json relay = {{"name", "builtin"}, {"url", options_.publicUrl}, {"ticket", ticket}};
  json fields = {{"session", session}, {"gen", gen}, {"stream", stream}, {"relay", std::move(relay)}};
  co_await sendTo(it->second.exporter, message("stream.open", std::move(fields)));
}

PendingStream Hub::pending(std::string session, std::string token,
                           std::shared_ptr<WebSocket> ws) {
  // The wake-up exists from the start, so a peer that joins at once can always ring it.
  auto wake = std::make_shared<asio::steady_timer>(executor_, timing::scaled(options_.joinTimeout));
  return PendingStream{std::move(session), std::move(token), std::move(ws), false, false, wake};
}

Task<void> Hub::waitForPeer(std::map<std::string, PendingStream>& table, const std::string& stream) {
  auto wake = table.at(stream).wake;
  if (!table.at(stream).finished) co_await wake->async_wait(kAsTuple);
  auto it = table.find(stream);
  if (it == table.end()) co_return;
  if (!it->second.joined) {
    log::warn("stream peer never came", {{"stream", stream}, {"session", it->second.session}});
    auto ws = it->second.waiting;
    table.erase(it);
    co_await ws->close(net::server::kCloseGoingAway, "peer never came");
    co_return;
  }
  // Joined: sleep until the joining side has finished the pipe.
  while (!it->second.finished) {
    wake->expires_at(timing::Clock::time_point::max());
    co_await wake->async_wait(kAsTuple);
  }
  table.erase(it);
}

namespace {
Task<void> forward(WebSocket& from, WebSocket& to) {
  for (;;) {
    auto m = co_await from.read();
    if (!m) break;
    if (co_await to.send(m->data, m->binary)) break;
  }
  co_await to.close(net::server::kCloseNormal, "");
}
}  // namespace

Task<void> Hub::pipe(std::map<std::string, PendingStream>& table, const std::string& stream,
                     std::shared_ptr<WebSocket> joiner) {
  using namespace asio::experimental::awaitable_operators;
  auto it = table.find(stream);
  if (it == table.end()) co_return;
  it->second.joined = true;
  auto waiting = it->second.waiting;
  auto wake = it->second.wake;
  co_await (forward(*waiting, *joiner) && forward(*joiner, *waiting));
  if (auto again = table.find(stream); again != table.end()) again->second.finished = true;
  if (wake) wake->cancel();
}

bool Hub::sessionKnown(const std::string& session, const std::string& machine) const {
  auto it = sessions_.find(session);
  return it != sessions_.end() && it->second.importer == machine;
}

Task<void> Hub::serveImporterStream(const std::string& machine, const std::string& session,
                                    std::shared_ptr<WebSocket> ws) {
  auto it = sessions_.find(session);
  if (it == sessions_.end()) co_return;
  std::string stream = randomHex(16), token = randomHex(16);
  streams_[stream] = pending(session, token, ws);
  log::info("server stream", {{"session", session}, {"stream", stream}, {"machine", machine}});
  json fields = {{"session", session}, {"gen", it->second.gen}, {"stream", stream}, {"token", token}};
  co_await sendTo(it->second.exporter, message("stream.open", std::move(fields)));
  co_await waitForPeer(streams_, stream);
}

int Hub::findExporterStream(const std::string& machine, const std::string& stream,
                            const std::string& token) {
  auto it = streams_.find(stream);
  if (it == streams_.end() || it->second.joined) return 404;
  if (!constantTimeEqual(asBytes(it->second.token), asBytes(token))) return 403;
  auto s = sessions_.find(it->second.session);
  if (s == sessions_.end() || s->second.exporter != machine) return 403;
  return 0;
}

Task<void> Hub::joinExporterStream(const std::string& stream, std::shared_ptr<WebSocket> ws) {
  co_await pipe(streams_, stream, std::move(ws));
}

bool Hub::relayTicketValid(const std::string& ticket) const {
  if (ticket.empty()) return false;
  for (const auto& [id, s] : sessions_) {
    if (!s.relayTicket.empty() && constantTimeEqual(asBytes(s.relayTicket), asBytes(ticket))) {
      return true;
    }
  }
  return false;
}

Task<void> Hub::serveRelayImporter(const std::string& ticket, const std::string& stream,
                                   std::shared_ptr<WebSocket> ws) {
  std::string session;
  for (const auto& [id, s] : sessions_) {
    if (s.relayTicket == ticket) session = id;
  }
  relayStreams_[stream] = pending(session, "", ws);
  co_await waitForPeer(relayStreams_, stream);
}

std::string Hub::relayStreamFor(const std::string& ticket) {
  auto it = exporterTickets_.find(ticket);
  if (it == exporterTickets_.end()) return {};
  std::string stream = it->second;
  exporterTickets_.erase(it);  // one use
  auto pending = relayStreams_.find(stream);
  if (pending == relayStreams_.end() || pending->second.joined) return {};
  return stream;
}

Task<void> Hub::joinRelayExporter(const std::string& stream, std::shared_ptr<WebSocket> ws) {
  auto it = relayStreams_.find(stream);
  if (it == relayStreams_.end()) co_return;
  auto importer = it->second.waiting;
  it->second.joined = true;
  // The importer learns that its peer has come: one byte 1.
  if (co_await importer->sendBinary(std::string_view("\x01", 1))) {
    it = relayStreams_.find(stream);
    if (it != relayStreams_.end()) {
      it->second.finished = true;
      if (it->second.wake) it->second.wake->cancel();
    }
    co_return;
  }
  co_await pipe(relayStreams_, stream, std::move(ws));
}

}  // namespace dorv::server
