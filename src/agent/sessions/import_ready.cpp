/*
 * Polls an imported device's Plug and Play tree until it can be called usable or stuck. Each round
 * of waitReady has lookAtPort reduce the port's device to a TreeSummary and hands that to a
 * ReadyTracker, which keeps the last signature and the time it first saw it. A mounted volume
 * answers at once, while the other verdicts need the signature to hold still for a while, so a
 * node that comes, goes or changes state restarts their clock.
 */
#include "agent/sessions/import_ready.h"

#include <algorithm>

#include "agent/devices/device_nodes.h"
#include "agent/sessions/elapsed.h"
#include "agent/volumes/volumes_on.h"
#include "base/log.h"
#include "base/offload.h"
#include "base/strings.h"
#include "platform/host.h"

namespace dorv::agent {

namespace {

using namespace std::chrono_literals;

constexpr auto kWaitLimit = 45s;
constexpr auto kImportLimit = 80s;  // from the "session.attach"
constexpr auto kPoll = 250ms;
constexpr auto kStorageReportAfter = 1s;
constexpr int kTreeLogs = 20;
constexpr auto kStuck = 20s;      // a problem, or a disk without a volume
constexpr auto kSettled = 3s;     // a started device that is not storage

bool okStatus(const std::optional<plat::DevStatus>& s) {
  if (!s) return false;
  // Tested before started(), because a disabled node would otherwise keep the whole tree from
  // counting as started and end in "problem".
  if (s->problem == plat::kProblemDisabled) return true;
  return s->started() && (s->flags & plat::kDnHasProblem) == 0;
}

// One look at the port: its device's tree, and whether a disk of it is mounted (asked only
// when the answer can matter).
struct Look {
  int devices = 0;
  TreeSummary summary;
  bool isMounted = false;
};

Look lookAtPort(int vport, const std::string& model) {
  auto& host = plat::host();
  Look look;
  auto ids = vport > 0 ? ofModel(devices::importedAt(*host.deviceTree, static_cast<uint32_t>(vport)), model)
                       : std::vector<std::string>{};
  look.devices = static_cast<int>(ids.size());
  // With no device, or several that the model can't tell apart, the summary stays empty and
  // waitReady judges nothing this round.
  if (look.devices != 1) return look;
  look.summary = lookAt(pnpTree(*host.deviceTree, ids.front()));
  if (look.summary.storage && !look.summary.disks.empty()) {
    look.isMounted = mounted(*host.deviceTree, *host.volumes, look.summary.disks);
  }
  return look;
}

}  // namespace

bool hasClass08(const std::vector<std::string>& compatibleIds) {
  return std::any_of(compatibleIds.begin(), compatibleIds.end(),
                     [](const std::string& id) {
                       constexpr std::string_view kMassStorage = "USB\\CLASS_08";
                       // Only the first 12 characters count, so "USB\Class_08&SubClass_06&Prot_50"
                       // matches; a shorter id just compares unequal.
                       return equalFold(std::string_view(id).substr(0, kMassStorage.size()), kMassStorage);
                     });
}

TreeSummary lookAt(const std::vector<PnpNode>& nodes) {
  TreeSummary s;
  s.started = !nodes.empty();
  std::vector<std::string> cdroms;
  for (const auto& n : nodes) {
    const bool disk = equalFold(n.cls, "DiskDrive");
    const bool cdrom = equalFold(n.cls, "CDROM");
    if (n.storage || disk || cdrom) s.storage = true;
    if (disk) s.disks.push_back(n.id);
    if (cdrom) cdroms.push_back(n.id);
    if (!n.ok) s.started = false;
    // A good node A and a bad node B give "A+|B|". waitReady counts the bars to log the number of
    // nodes.
    s.signature += n.id + (n.ok ? "+" : "") + "|";
  }
  // CD-ROM drives stand in only when there is no disk drive, so a stick with a CD part is judged
  // by its disk alone.
  if (s.disks.empty()) s.disks = std::move(cdroms);
  return s;
}

std::vector<PnpNode> pnpTree(plat::DeviceTree& tree, std::string_view instanceId) {
  std::vector<PnpNode> out;
  auto top = devices::locate(tree, instanceId);
  if (!top) return out;
  std::vector<plat::DevNode> nodes{*top};
  for (auto& n : devices::below(tree, *top)) nodes.push_back(std::move(n));
  for (const auto& n : nodes) {
    PnpNode p;
    p.id = devices::idOf(tree, n);
    p.cls = devices::classOf(tree, n);
    p.storage = hasClass08(devices::textsOf(tree, n, plat::DevRegProp::CompatibleIds));
    auto status = tree.status(n);
    // A status that can't be read counts as not ok, which keeps the tree from counting as started.
    p.ok = status && okStatus(*status);
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<std::string> ofModel(std::vector<std::string> ids, std::string_view model) {
  if (ids.size() < 2 || model.size() != 8) return ids;
  // Model "12345678" looks for "VID_1234&PID_5678", with both sides in upper case.
  const std::string wanted = toUpper("VID_" + std::string(model.substr(0, 4)) + "&PID_" + std::string(model.substr(4)));
  std::vector<std::string> kept;
  for (const auto& id : ids) {
    if (toUpper(id).find(wanted) != std::string::npos) kept.push_back(id);
  }
  // When no id matches, all are returned, so the caller still sees that the port is ambiguous.
  return kept.empty() ? ids : kept;
}

bool mounted(plat::DeviceTree& tree, plat::Volumes& volumes, const std::vector<std::string>& disks) {
  for (const auto& name : volumes::volumesOn(tree, volumes, disks)) {
    auto paths = volumes.mountPaths(name);
    if (paths && !paths->empty()) return true;
  }
  return false;
}

std::optional<std::string> ReadyTracker::next(const TreeSummary& s, const std::function<bool()>& isMounted,
                                              timing::TimePoint now) {
  // Asked before the signature is compared, because the signature says nothing about mounts: a
  // volume may get its drive letter while the tree stays the same.
  if (s.storage && !s.disks.empty() && isMounted()) return "volume";
  if (s.signature == signature_) {
    const auto unchanged = now - since_;
    if (!s.started && unchanged >= timing::scaled(kStuck)) return "problem";
    if (s.started && !s.storage && unchanged >= timing::scaled(kSettled)) return "pnp";
    // A started storage tree without any disk gets no verdict here or above; it waits for a disk,
    // a change or the deadline.
    if (s.started && s.storage && !s.disks.empty() && unchanged >= timing::scaled(kStuck)) return "no volume";
    return std::nullopt;
  }
  signature_ = s.signature;
  since_ = now;
  return std::nullopt;
}

Task<Readiness> waitReady(Context ctx, ReadyWatch watch) {
  const auto begun = timing::now();
  // The earlier limit wins: if the attach took 50 s, 30 s of the 80 s remain and the 45 s are
  // never reached.
  const auto deadline = std::min(begun + timing::scaled(kWaitLimit), watch.importStart + timing::scaled(kImportLimit));
  ReadyTracker tracker;
  std::string logged;
  int logs = 0;
  bool storageReported = false;
  while (timing::now() < deadline) {
    if (ctx.done()) co_return Readiness{"cancelled", false};
    if (!watch.wanted()) co_return Readiness{"gone", false};
    const int vport = watch.vport();
    const std::string model = watch.model;
    auto looking = offload([vport, model] { return lookAtPort(vport, model); });
    Look look = co_await std::move(looking);
    if (look.devices == 1) {
      const TreeSummary& s = look.summary;
      if (s.signature != logged && logs < kTreeLogs) {
        ++logs;
        log::info("import: tree", {{"vport", vport},
                                   {"nodes", static_cast<int64_t>(std::count(s.signature.begin(), s.signature.end(), '|'))},
                                   {"storage", s.storage},
                                   {"disks", static_cast<int64_t>(s.disks.size())},
                                   {"started", s.started},
                                   {"ms", msSince(begun)}});
      }
      logged = s.signature;
      const bool isMounted = look.isMounted;
      auto answer = tracker.next(s, [isMounted] { return isMounted; }, timing::now());
      // The true means that the tracker gave an answer, not that the device works: "problem" and
      // "no volume" carry it too.
      if (answer) co_return Readiness{*answer, true};
      // A disk mounted within the first second has already returned "volume" above, so this step
      // is reported only for storage that takes longer.
      if (s.storage && !storageReported && timing::now() - begun >= timing::scaled(kStorageReportAfter)) {
        storageReported = true;
        co_await watch.storageSeen();
      }
    } else {
      // A device that vanishes and returns with the same signature must start its quiet time anew,
      // not inherit the old one.
      tracker.forget();
      logged.clear();
    }
    Error slept = co_await sleepFor(ctx, kPoll);
    if (slept) co_return Readiness{"cancelled", false};
  }
  co_return Readiness{"timeout", false};
}

}  // namespace dorv::agent
