#include "agent/sessions/exports.h"

#include "agent/sessions/export_errors.h"
#include "base/clock.h"
#include "base/log.h"
#include "proto/catalogue.h"

namespace dorv::agent {

const Error kExportGone = Error::make("export gone");
const Error kBadBusId = Error::make("BAD_BUSID");
const Error kShareOff = Error::make("SHARE_OFF");
const Error kUpdating = Error::make(
    "UPDATING: this computer's Linkvane is installing an update, try again in a minute");
const Error kDeviceNotShared = Error::make("DEVICE_NOT_SHARED");
const Error kE2ERequired = Error::make(
    "E2E_REQUIRED: the other computer's Linkvane does not encrypt (require_e2e is on here)");
const Error kDeviceBusy = Error::make("DEVICE_BUSY");
const Error kSourceStillExported = Error::make("SOURCE_STILL_EXPORTED");
const Error kSourceDeviceRemoved = Error::make("SOURCE_DEVICE_REMOVED");

// True from the moment the export is ready until usbipd's first import reply, for at most 30
// seconds before scaling. Ready at 100 s, it is true at 129 s and false at 130 s, or as soon as
// `replied` is set.
bool Export::starting(timing::TimePoint now) const {
  constexpr auto kStartWindow = std::chrono::seconds(30);
  return ready && !replied.load() && now - *ready < timing::scaled(kStartWindow);
}

Exports::Exports(Agent& agent, Sharing& sharing, Relays& relays, tools::HostVolumes volumes)
    : agent_(agent),
      sharing_(sharing),
      relays_(relays),
      volumes_(std::move(volumes)),
      background_(agent.executor(), "export sessions") {}

std::vector<std::pair<std::string, Handler>> Exports::handlers() {
  return {
      {std::string(proto::type::kSessionExport),
       [this](Context ctx, proto::Msg m) { return onExport(std::move(ctx), std::move(m)); }},
      {std::string(proto::type::kStreamOpen),
       [this](Context ctx, proto::Msg m) { return onOpen(std::move(ctx), std::move(m)); }},
  };
}

Task<void> Exports::fail(std::string session, int64_t gen, Error err) {
  std::string failed(proto::state::kFailed);
  co_await agent_.state(std::move(session), gen, std::move(failed), std::move(err), 0);
}

std::shared_ptr<Export> Exports::exportOf(const std::string& session) const {
  std::lock_guard lock(mu);
  auto it = exports.find(session);
  return it == exports.end() ? nullptr : it->second;
}

std::set<std::string> Exports::exportedBuses() const {
  std::lock_guard lock(mu);
  std::set<std::string> buses;
  for (const auto& [session, ex] : exports) buses.insert(ex->busid);
  return buses;
}

bool Exports::exportingBus(std::string_view busid) const {
  std::lock_guard lock(mu);
  for (const auto& [session, ex] : exports) {
    if (ex->busid == busid) return true;
  }
  return false;
}

// An export without a live pipe gives false: being registered is not enough.
bool Exports::streaming(const std::string& busid) const {
  std::lock_guard lock(mu);
  auto it = pipes.find(busid);
  return it != pipes.end() && it->second > 0;
}

size_t Exports::sessionCount() const {
  std::lock_guard lock(mu);
  return exports.size();
}

bool Exports::busy() const {
  std::lock_guard lock(mu);
  return !exports.empty() || !settling.empty();
}

void Exports::setRestarting(bool on) {
  std::lock_guard lock(mu);
  restarting = on;
}

std::vector<ExportBrief> Exports::briefs() const {
  std::lock_guard lock(mu);
  std::vector<ExportBrief> out;
  for (const auto& [session, ex] : exports) {
    // A file session is not kept: only a device's USB/IP stream can go on without the server.
    const bool keptOverLan = !ex->files && !ex->lanKey.empty() && ex->onLAN;
    out.push_back(ExportBrief{session, ex->gen, ex->busid, keptOverLan});
  }
  for (const auto& session : settling) out.push_back(ExportBrief{session, 0, "", false});
  return out;
}

Task<void> Exports::join() { co_await background_.join(); }

}  // namespace dorv::agent
