#include "server/core/hub.h"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include <chrono>

#include "base/crypto.h"
#include "base/log.h"
#include "base/strings.h"
#include "proto/catalogue.h"
#include "proto/codec.h"
#include "server/core/device_table.h"
#include "server/core/message.h"

namespace dorv::server {

using nlohmann::json;
using net::server::WebSocket;

namespace {

// Waits return their error code instead of throwing; here a cancelled timer is an ordinary
// wake-up.
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

// The agent's build as its last hello told it: shown with the system, and the update that
// waits for its devices to be free.
void addAgentVersion(json& machine, const std::string& helloInfo) {
  json info = json::parse(helloInfo, nullptr, false);
  if (!info.is_object()) return;
  const std::string version = info.value("version", "");
  if (version.empty()) return;
  machine["version"] = version;
  machine["os"] = machine["os"].get<std::string>() + " (agent " + version + ")";
  const std::string pending = info.value("update_pending", "");
  if (!pending.empty()) machine["update_pending"] = pending;
}

// How long, and how many, failed sessions stay in the account's state after they ended.
constexpr auto kFailedKeptFor = std::chrono::minutes(10);
constexpr size_t kFailedKeptAtMost = 100;

}  // namespace

std::string errorBody(const std::string& code) { return json{{"error", code}}.dump(); }

int64_t systemUnixTime() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}


Hub::Hub(asio::any_io_executor executor, Store& store, HubOptions options)
    : executor_(std::move(executor)),
      store_(store),
      options_(std::move(options)),
      probes_([this](const std::string& machine, const proto::Msg& msg) { return sendTo(machine, msg); }),
      tasks_(executor_, "hub") {}

// Cancelling life_ ends the sleeps that depend on it, such as the hold of a session.
Hub::~Hub() { life_.cancel(); }

// The pointer goes stale once the agent disconnects, so it must not be kept across a co_await.
const AgentLink* Hub::agent(const std::string& machine) const {
  auto it = agents_.find(machine);
  return it == agents_.end() ? nullptr : &it->second;
}

// Only breaks the socket. The read in serveAgent then fails, and that loop takes the agent out of
// the table and puts its sessions on hold.
void Hub::disconnect(const std::string& machine) {
  if (auto it = agents_.find(machine); it != agents_.end()) it->second.ws->abort();
}

Task<Error> Hub::sendTo(const std::string& machine, const std::string& text) {
  auto it = agents_.find(machine);
  if (it == agents_.end()) co_return errorf("machine {} is offline", machine);
  auto ws = it->second.ws;  // the link may go while we send
  co_return co_await ws->sendText(text);
}

Task<Error> Hub::sendTo(const std::string& machine, const proto::Msg& msg) {
  co_return co_await sendTo(machine, proto::encode(msg));
}

// For messages whose loss is only logged. The arguments are taken by value so that the coroutine
// owns them even if the session they came from is erased while sending.
Task<void> Hub::tell(std::string machine, proto::Msg msg) {
  if (Error err = co_await sendTo(machine, msg)) {
    log::warn("message not sent", {{"machine", machine}, {"type", msg.Type}, {"err", err}});
  }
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
  changed();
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
  auto msg = proto::decode(text);
  if (!msg) {
    log::warn("agent sent a malformed message", {{"machine", link.machine}, {"err", msg.error()}});
    co_return;
  }
  std::string machine = link.machine;
  if (msg->Type == proto::type::kHello) {
    co_await onHello(link, *msg);
  } else if (msg->Type == proto::type::kInventory) {
    Error err = store_.saveInventory(machine, inventoryJson(std::move(msg->Devices)));
    if (err) log::warn("saving an inventory", {{"machine", machine}, {"err", err}});
  } else if (msg->Type == proto::type::kSessionState) {
    co_await onSessionState(link, *msg);
  } else if (msg->Type == proto::type::kStreamWant) {
    co_await onStreamWant(link, msg->Session, msg->Stream, msg->Gen);
  } else if (msg->Type == proto::type::kFilesResp) {
    onFilesResp(link, *msg);
  } else if (msg->Type == proto::type::kDiagMetrics || msg->Type == proto::type::kDiagLog) {
    onDiagnostics(machine, *msg);
  } else if (msg->Type == proto::type::kProbeResult) {
    probes_.result(machine, *msg);
  } else if (msg->Type == proto::type::kAgentRestarting) {
    if (events_.restarting) co_await events_.restarting(machine);
    // The importers of this computer's devices get time to flush their copies first.
    proto::Msg ok = message(proto::type::kAgentRestartingOK);
    for (const auto& [id, s] : sessions_) {
      if (s.exporter == machine) ok.Body = "flush";
    }
    co_await tell(machine, std::move(ok));
  }
  changed();
}

Task<void> Hub::onHello(AgentLink& link, const proto::Msg& hello) {
  proto::Info info = hello.Info.value_or(proto::Info{});
  link.e2e = info.E2E;
  link.lanCert = info.LanCert;
  link.lanPeer = info.LanPeer;
  link.lanPort = info.LanPort;
  link.lanAddrs = info.LanAddrs;
  std::string machineId = link.machine;
  if (Error err = store_.saveHello(machineId, info.Name, info.HW, link.e2e,
                                   dorv::json::encode(info), systemUnixTime())) {
    log::warn("saving a hello", {{"machine", machineId}, {"err", err}});
  }
  auto machine = store_.machine(machineId);
  if (!machine) co_return;
  bool first = !link.helloSeen;
  link.helloSeen = true;

  if (first) co_await tell(machineId, welcomeFor(*machine));

  // Sessions this agent was awaited for: held ones are restored, the others end.
  std::vector<std::string> restored, lost;
  for (auto& [id, s] : sessions_) {
    if (!s.awaiting.count(machineId)) continue;
    bool holds = false;
    for (const auto& h : hello.Held) holds = holds || (h.Session == id && h.Gen == s.gen);
    (holds ? restored : lost).push_back(id);
  }
  for (const auto& id : restored) {
    auto s = sessions_.find(id);
    if (s == sessions_.end()) continue;
    s->second.awaiting.erase(machineId);
    log::info("session restored", {{"session", id}, {"machine", machineId}});
    proto::Msg note = message(proto::type::kSessionRestored);
    note.Session = id;
    note.Gen = s->second.gen;
    co_await tell(machineId, std::move(note));
  }
  for (const auto& id : lost) co_await endSession(id, true);
  co_await probes_.hello(machineId, machine->account, info);
  if (events_.hello) co_await events_.hello(machineId, info, first);
}

std::vector<std::string> Hub::onlineMachines() const {
  std::vector<std::string> out;
  for (const auto& [machine, link] : agents_) out.push_back(machine);
  return out;
}

std::vector<DeviceSession> Hub::sessionsOf(const std::string& machine) const {
  std::vector<DeviceSession> out;
  for (const auto& [id, s] : sessions_) {
    if (s.exporter == machine || s.importer == machine) out.push_back(s);
  }
  return out;
}

proto::Relay Hub::builtinRelay(std::string ticket) const {
  return proto::Relay{"builtin", options_.publicUrl, std::move(ticket)};
}

// Gives the exporter's record, or the answer to refuse with. A machine that is unknown, removed or
// owned by another account gets the same 404, so the caller cannot tell which it was.
std::variant<Machine, Hub::Answer> Hub::sessionEnds(const Account& account, const std::string& busid,
                                                   const std::string& exporter, const std::string& importer) {
  auto source = store_.machine(exporter);
  auto target = store_.machine(importer);
  if (!source || source->removed || source->account != account.id) {
    return Answer{404, errorBody("machine not found")};
  }
  if (!target || target->removed || target->account != account.id) {
    return Answer{404, errorBody("target machine not found")};
  }
  if (busid.empty() || exporter == importer) return Answer{400, errorBody("bad request")};
  return std::move(*source);
}

Task<Hub::Answer> Hub::connect(const Account& account, const std::string& busid,
                               const std::string& exporter, const std::string& importer) {
  auto ends = sessionEnds(account, busid, exporter, importer);
  if (auto* refused = std::get_if<Answer>(&ends)) co_return std::move(*refused);
  const Machine source = std::get<Machine>(std::move(ends));
  if (!online(exporter) || !online(importer)) co_return Answer{409, errorBody("offline")};
  for (const auto& [id, s] : sessions_) {
    if (s.exporter == exporter && s.busid == busid) co_return Answer{409, errorBody("busy")};
  }
  DeviceSession s = newSession(account, exporter, importer, busid);
  for (const auto& d : devicesOf(source)) {
    if (d.BusID == busid) s.model = d.Model;
  }
  std::string peerKey = agents_.at(importer).e2e;
  std::string id = s.id;
  int64_t gen = s.gen;
  std::string lanKey = s.lanKey;
  sessions_.emplace(id, std::move(s));
  changed();
  log::info("session export", {{"session", id}, {"exporter", exporter}, {"importer", importer},
                               {"busid", busid}});
  proto::Msg order = message(proto::type::kSessionExport);
  order.Session = id;
  order.Gen = gen;
  order.BusID = busid;
  order.Lan = proto::Lan{.Key = lanKey};
  order.Peer = peerKey;
  if (Error err = co_await sendTo(exporter, order)) {
    sessions_.erase(id);
    co_return Answer{409, errorBody("offline")};
  }
  co_return Answer{200, json{{"id", id}}.dump()};
}

// Fills in a session without entering it in sessions_; the caller does that.
DeviceSession Hub::newSession(const Account& account, const std::string& exporter,
                              const std::string& importer, const std::string& busid) {
  DeviceSession s;
  s.id = randomHex(16);  // the LAN hello takes 32 to 64 hex digits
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
  // Without a relay the ticket stays empty, and onStreamWant and relayTicketValid read that as "no
  // relay for this session".
  if (options_.relay) s.relayTicket = randomHex(16);
  return s;
}

Task<void> Hub::onSessionState(AgentLink& link, const proto::Msg& report) {
  const std::string session = report.Session;
  const std::string& state = report.State;
  if (auto ending = importerDetaching_.find(session);
      ending != importerDetaching_.end() && ending->second.importer == link.machine &&
      ending->second.gen == report.Gen &&
      (state == proto::state::kDetached || state == proto::state::kFailed)) {
    ending->second.done.cancel();
    co_return;
  }
  auto it = sessions_.find(session);
  if (it == sessions_.end() || it->second.gen != report.Gen) co_return;  // stale or unknown
  DeviceSession& s = it->second;
  if (link.machine != s.exporter && link.machine != s.importer) co_return;
  if (state == proto::state::kPath) {
    // Which way the device's stream went, and why the LAN was not used: the one place that sees
    // both computers' choices.
    log::info("session path", {{"session", session}, {"machine", link.machine}, {"path", report.Path},
                               {"why", report.Error}, {"relay", report.Relay ? report.Relay->Name : ""}});
    // A relay stream is reported as "internet" with the relay named.
    if (link.machine == s.importer) s.path = report.Relay && !report.Relay->Name.empty() ? "relay" : report.Path;
  }
  if (state == proto::state::kBytes && link.machine == s.importer) {
    for (size_t i = 0; i < 2; ++i) s.traffic->bytes[i] += std::max<int64_t>(report.Bytes[i], 0);
  }
  // Steps tell how the setting up goes; one that arrives late (the exporter's usbipd-win refusing
  // a second client as busy) must not take a connected session back to setting up.
  const bool lateStep = state == proto::state::kStep && s.state == proto::state::kConnected;
  if (state != proto::state::kPath && state != proto::state::kBytes && !lateStep) {
    s.state = state;
    s.error = report.Error;
    s.step = state == proto::state::kStep ? report.Step : "";
  }
  if (state == proto::state::kFailed) {
    log::warn("session failed", {{"session", session}, {"machine", link.machine}, {"err", report.Error}});
  }
  if (state == proto::state::kFailed || state == proto::state::kDetached) {
    const bool byImporter = link.machine == s.importer;
    co_await endSession(session, state == proto::state::kFailed, byImporter);
  } else if (state == proto::state::kExporterReady && link.machine == s.exporter && !s.attached) {
    co_await sendAttach(s);
  }
}

// Sends the importer everything it needs to reach the exporter. The flag is set before any
// suspension, so another report handled meanwhile already sees it.
Task<void> Hub::sendAttach(DeviceSession& s) {
  s.attached = true;
  const AgentLink* exporter = agent(s.exporter);
  if (!exporter) {
    co_await endSession(s.id, true);
    co_return;
  }
  proto::Msg attach = message(s.files ? proto::type::kFilesAttach : proto::type::kSessionAttach);
  attach.Session = s.id;
  attach.Gen = s.gen;
  attach.BusID = s.busid;
  attach.Lan = proto::Lan{.Key = s.lanKey,
                          .Addrs = exporter->lanAddrs,
                          .Port = static_cast<int>(exporter->lanPort),
                          .Cert = exporter->lanCert,
                          .Peer = exporter->lanPeer};
  // File sessions go out without a model, the exporter's e2e value or a relay ticket.
  if (!s.files) {
    attach.Model = s.model;
    attach.Peer = exporter->e2e;
    if (!s.relayTicket.empty()) attach.Relay = builtinRelay(s.relayTicket);
  }
  // Kept apart from `s`, which may be erased while the message is sent.
  std::string id = s.id;
  if (Error err = co_await sendTo(s.importer, attach)) {
    log::warn("session attach not sent", {{"session", id}, {"err", err}});
    co_await endSession(id, true);
  }
}

Task<void> Hub::endSession(std::string id, bool force, bool byImporter) {
  auto it = sessions_.find(id);
  if (it == sessions_.end()) co_return;
  DeviceSession s = std::move(it->second);
  sessions_.erase(it);
  log::info("session ended", {{"session", id}, {"state", s.state}});
  changed();
  // The web client's requests of the session get no answer now: they end at once.
  for (auto& [stream, pending] : filesReqs_) {
    if (pending.session == id) pending.wake->cancel();
  }
  proto::Msg detach = message(proto::type::kSessionDetach);
  detach.Session = id;
  detach.Force = force;
  const std::string exporter = s.exporter, importer = s.importer;
  const int64_t gen = s.gen;
  if (s.state == proto::state::kFailed) keepFailed(std::move(s));
  if (!force && !byImporter && online(importer)) {
    // The importer flushes what it cached for the device before it lets go, through the
    // exporter's half, which must stay until then.
    Context importerDone = life_.withCancel();
    importerDetaching_.insert_or_assign(id, ImporterDetaching{importer, gen, importerDone});
    tasks_.spawn("session end: exporter after importer", detachExporterAfter(id, exporter, detach, importerDone));
    co_await tell(importer, detach);
    co_return;
  }
  for (const auto& machine : {exporter, importer}) {
    if (online(machine)) co_await tell(machine, detach);
  }
}

// Waits for the importer's report or the timeout, whichever comes first. The result of the sleep
// is ignored because both mean the same: the exporter may be released now.
Task<void> Hub::detachExporterAfter(std::string id, std::string exporter, proto::Msg detach,
                                    Context importerDone) {
  (void)co_await sleepFor(importerDone, options_.importerDetachTimeout);
  importerDetaching_.erase(id);
  if (life_.done() || !online(exporter)) co_return;
  co_await tell(exporter, std::move(detach));
}

void Hub::keepFailed(DeviceSession s) {
  const auto now = timing::Clock::now();
  failed_.emplace_back(std::move(s), now);
  // Entries are in order of their end, so the oldest is at the front. The one just added has an
  // age of zero and stops the loop before the list runs empty.
  while (failed_.size() > kFailedKeptAtMost || now - failed_.front().second > kFailedKeptFor) {
    failed_.pop_front();
  }
}

Task<Hub::Answer> Hub::disconnectSession(const Account& account, std::string session) {
  auto it = sessions_.find(session);
  if (it == sessions_.end() || it->second.account != account.id) {
    co_return Answer{404, errorBody("session not found")};
  }
  // Not forced, so an importer that is online gets to flush before the exporter is told.
  co_await endSession(session, false);
  co_return Answer{200, json{{"id", session}}.dump()};
}

namespace {
// Unsharing stays open for any bus id, so a device that is gone can still be let go.
bool hasDevice(const Machine& m, const std::string& busid) {
  const auto devices = devicesOf(m);
  return std::any_of(devices.begin(), devices.end(), [&](const proto::Device& d) { return d.BusID == busid; });
}
}  // namespace

// Passes one order to share or unshare to the machine, either for a device by bus id or for a
// port.
Task<Hub::Answer> Hub::share(const Account& account, ShareOrder order) {
  auto m = store_.machine(order.machine);
  if (!m || m->removed || m->account != account.id) co_return Answer{404, errorBody("machine not found")};
  // The two tests are equal when both fields are empty or both are filled; exactly one must be
  // given.
  if (order.busid.empty() == order.port.empty()) co_return Answer{400, errorBody("bad request")};
  if (!online(order.machine)) co_return Answer{409, errorBody("offline")};
  if (order.on && !order.busid.empty() && !hasDevice(*m, order.busid)) {
    co_return Answer{404, errorBody("device not found")};
  }
  proto::Msg msg;
  if (!order.port.empty()) {
    msg = message(order.on ? proto::type::kPortShare : proto::type::kPortUnshare);
    msg.Body = order.port;
  } else {
    msg = message(order.on ? proto::type::kDeviceShare : proto::type::kDeviceUnshare);
    msg.BusID = order.busid;
    // The special permission goes only with sharing, and is dropped from an unshare order.
    msg.Special = order.on && order.special;
  }
  Error unsent = co_await sendTo(order.machine, msg);
  if (unsent) co_return Answer{409, errorBody("offline")};
  // Says that the order was sent, not that the agent has carried it out.
  co_return Answer{200, json::object().dump()};
}

std::string Hub::stateJson(const Account& account) {
  json machines = json::array();
  auto list = store_.machines(account.id);
  if (list) {
    for (const auto& m : *list) {
      json inventory = json::parse(m.inventory, nullptr, false);
      json devices = inventory.is_object() && inventory.contains("devices") ? inventory["devices"]
                                                                          : json::array();
      json entry = {{"id", m.id}, {"name", m.name}, {"os", m.os}, {"online", online(m.id)},
                    {"devices", std::move(devices)}};
      addAgentVersion(entry, m.hello);
      machines.push_back(std::move(entry));
    }
  }
  json sessions = json::array();
  visitSessions(account.id, [&](const DeviceSession& s) {
    json entry = {{"id", s.id}, {"source", s.exporter}, {"target", s.importer},
                  {"busid", s.busid}, {"state", s.state}};
    if (!s.error.empty()) entry["error"] = s.error;
    if (s.files) entry["files"] = true;
    sessions.push_back(std::move(entry));
  });
  return json{{"machines", std::move(machines)}, {"sessions", std::move(sessions)}}.dump();
}

void Hub::visitSessions(const std::string& account, const std::function<void(const DeviceSession&)>& visit) const {
  for (const auto& [id, s] : sessions_) {
    if (s.account == account) visit(s);
  }
  const auto now = timing::Clock::now();
  for (const auto& [s, ended] : failed_) {
    if (s.account == account && now - ended <= kFailedKeptFor) visit(s);
  }
}

void Hub::sampleTraffic() {
  const auto now = timing::now();
  bool moved = false;
  for (auto& [id, s] : sessions_) moved = s.traffic->sample(now) || moved;
  if (moved) changed();
}

void Hub::agentGone(const std::string& machine, uint64_t serial) {
  auto it = agents_.find(machine);
  if (it == agents_.end() || it->second.serial != serial) return;
  agents_.erase(it);
  changed();
  probes_.gone(machine);
  for (auto& [id, ending] : importerDetaching_) {
    if (ending.importer == machine) ending.done.cancel();
  }
  // Its sessions wait for its next hello to hold them; a time limit ends the wait.
  for (auto& [id, s] : sessions_) {
    if (s.exporter != machine && s.importer != machine) continue;
    s.awaiting[machine] = timing::Clock::now();
    tasks_.spawn("session hold", expireAwaiting(id, machine));
  }
}

Task<void> Hub::expireAwaiting(std::string session, std::string machine) {
  // A true result means the server is shutting down, and the session is left as it is.
  if (co_await sleepFor(life_, options_.heldTimeout)) co_return;
  auto it = sessions_.find(session);
  // onHello removes the machine from `awaiting` when it still holds the session; then there is
  // nothing to drop.
  if (it == sessions_.end() || !it->second.awaiting.count(machine)) co_return;
  log::info("session dropped: agent did not come back", {{"session", session}, {"machine", machine}});
  co_await endSession(session, true);
}

// The importer asks for the exporter to be brought to a relay stream. Requests that do not fit a
// current session of this importer, or a session without a relay, are dropped without a reply.
Task<void> Hub::onStreamWant(AgentLink& link, const std::string& session, const std::string& stream,
                             int64_t gen) {
  auto it = sessions_.find(session);
  if (it == sessions_.end() || it->second.gen != gen || it->second.importer != link.machine ||
      it->second.relayTicket.empty()) {
    co_return;
  }
  auto waiting = relayStreams_.find(stream);
  // The importer must already be waiting on the relay under this name, since the exporter's ticket
  // leads to that entry.
  if (waiting == relayStreams_.end() || waiting->second.session != session) co_return;
  std::string ticket = randomHex(16);
  // The exporter gets a ticket of its own that stands for this one stream, not the session's
  // ticket, with which further streams could be opened.
  exporterTickets_[ticket] = stream;
  proto::Msg open = message(proto::type::kStreamOpen);
  open.Session = session;
  open.Gen = gen;
  open.Stream = stream;
  open.Relay = builtinRelay(ticket);
  co_await tell(it->second.exporter, std::move(open));
}

PendingStream Hub::pending(std::string session, std::string token,
                           std::shared_ptr<WebSocket> ws) {
  // The wake-up exists from the start, so a peer that joins at once can always ring it.
  auto wake = std::make_shared<asio::steady_timer>(executor_, timing::scaled(options_.joinTimeout));
  return PendingStream{std::move(session), std::move(token), std::move(ws), false, false, wake};
}

// Holds the waiting end's handler until its stream is over, and is what removes the entry from the
// table. The other end only sets flags in the entry and cancels the timer.
Task<void> Hub::waitForPeer(std::map<std::string, PendingStream>& table, const std::string& stream) {
  auto wake = table.at(stream).wake;
  // The other end may have come and finished before this wait begins; its cancel would then be
  // missed, so the flag is checked first.
  if (!table.at(stream).finished) co_await wake->async_wait(kAsTuple);
  auto it = table.find(stream);
  if (it == table.end()) co_return;
  if (!it->second.joined) {
    log::warn("stream peer never came", {{"stream", stream}, {"session", it->second.session}});
    auto ws = it->second.waiting;
    // Erased before the close suspends, so a peer arriving now finds no stream to join. The socket
    // is kept by the copy above.
    table.erase(it);
    // A failed close means the waiting end is gone already: nobody is left to tell.
    (void)co_await ws->close(net::server::kCloseGoingAway, "peer never came");
    co_return;
  }
  // Joined: sleep until the joining side has finished the pipe.
  while (!it->second.finished) {
    // No time limit applies once the peer is there; the cancel at the end of the pipe wakes this,
    // and the loop checks the flag after each wake-up.
    wake->expires_at(timing::Clock::time_point::max());
    co_await wake->async_wait(kAsTuple);
  }
  table.erase(it);
}

namespace {
// `counted`: where the bytes passed are added.
Task<void> forward(WebSocket& from, WebSocket& to, int64_t& counted) {
  net::server::WsMessage m;  // reused: no allocation per message
  for (;;) {
    if (co_await from.read(m)) break;
    if (co_await to.send(m.data, m.binary)) break;
    counted += static_cast<int64_t>(m.data.size());
  }
  // Either end may be gone by now; the close is a courtesy to one still there.
  (void)co_await to.close(net::server::kCloseNormal, "");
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
  // The importer's end is the one that waits, for server and relay streams alike.
  auto s = sessions_.find(it->second.session);
  auto traffic = s == sessions_.end() ? std::make_shared<Traffic>() : s->second.traffic;
  co_await (forward(*waiting, *joiner, traffic->bytes[0]) && forward(*joiner, *waiting, traffic->bytes[1]));
  if (auto again = table.find(stream); again != table.end()) again->second.finished = true;
  if (wake) wake->cancel();
}

const DeviceSession* Hub::session(const std::string& id) const {
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : &it->second;
}

// True only for the importer; exporters are admitted by findExporterStream.
bool Hub::sessionKnown(const std::string& session, const std::string& machine) const {
  auto it = sessions_.find(session);
  return it != sessions_.end() && it->second.importer == machine;
}

Task<void> Hub::serveImporterStream(const std::string& machine, const std::string& session,
                                    std::shared_ptr<WebSocket> ws) {
  auto it = sessions_.find(session);
  if (it == sessions_.end()) co_return;
  std::string stream = randomHex(16), token = randomHex(16);
  // Entered before the exporter is told, so that it finds the stream when it connects. The token
  // goes only into the message to the exporter.
  streams_[stream] = pending(session, token, ws);
  log::info("server stream", {{"session", session}, {"stream", stream}, {"machine", machine}});
  proto::Msg open = message(proto::type::kStreamOpen);
  open.Session = session;
  open.Gen = it->second.gen;
  open.Stream = stream;
  open.Token = token;
  co_await tell(it->second.exporter, std::move(open));
  co_await waitForPeer(streams_, stream);
}

// Gives 0 if the machine may join, otherwise an HTTP status: 404 for a stream that is unknown or
// already joined, 403 for a wrong token or a machine that is not the session's exporter.
int Hub::findExporterStream(const std::string& machine, const std::string& stream,
                            const std::string& token) {
  auto it = streams_.find(stream);
  if (it == streams_.end() || it->second.joined) return 404;
  // The comparison takes the same time wherever the texts differ, so the timing does not tell how
  // much of a guess was right.
  if (!constantTimeEqual(asBytes(it->second.token), asBytes(token))) return 403;
  auto s = sessions_.find(it->second.session);
  if (s == sessions_.end() || s->second.exporter != machine) return 403;
  return 0;
}

Task<void> Hub::joinExporterStream(const std::string& stream, std::shared_ptr<WebSocket> ws) {
  co_await pipe(streams_, stream, std::move(ws));
}

bool Hub::relayTicketValid(const std::string& ticket) const {
  // Sessions without a relay have an empty ticket, so an empty one must never match.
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
  // The token stays empty because the exporter is admitted by its one-use ticket instead. This
  // entry is what onStreamWant looks for before it issues that ticket.
  relayStreams_[stream] = pending(session, "", ws);
  co_await waitForPeer(relayStreams_, stream);
  // An exporter ticket that was never used dies with its stream.
  std::erase_if(exporterTickets_, [&](const auto& entry) { return entry.second == stream; });
}

// Exchanges an exporter's ticket for its stream name, or gives an empty text. The ticket is spent
// even when the stream has gone or is already joined.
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
  // Set before the send suspends, so a timeout in waitForPeer does not take the peer for missing.
  it->second.joined = true;
  // The importer learns that its peer has come: one byte 1.
  if (co_await importer->sendBinary(std::string_view("\x01", 1))) {
    // The importer could not be reached, so no pipe will run; marking the stream finished lets
    // waitForPeer clear the entry.
    it = relayStreams_.find(stream);
    if (it != relayStreams_.end()) {
      it->second.finished = true;
      if (it->second.wake) it->second.wake->cancel();
    }
    co_return;
  }
  // Starts only after the byte is sent, so the importer receives it ahead of any data from the
  // exporter.
  co_await pipe(relayStreams_, stream, std::move(ws));
}

}  // namespace dorv::server
