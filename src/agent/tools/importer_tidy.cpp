/*
 * Searches the device tree for virtual USB controllers, chooses one to keep and has pnputil remove
 * the others. importerTidy does the tree walk through offload, passes the found nodes to
 * extraUDEs, which ranks them with udeBetter, and then handles the returned ids one after another.
 * The set of attempted ids is shared by the whole process and guarded by its mutex. An id enters
 * it when a removal failed or Windows is too old for one, and such an id is skipped on later
 * calls.
 */
#include "agent/tools/importer_tidy.h"

#include <cctype>
#include <mutex>
#include <set>

#include "agent/tools/run.h"
#include "agent/tools/tool_paths.h"
#include "base/log.h"
#include "base/offload.h"
#include "base/strings.h"
#include "platform/host.h"

namespace dorv::agent::tools {

namespace {

constexpr std::string_view kUdeHardwareId = "ROOT\\USBIP_WIN2\\UDE";
constexpr std::string_view kRootHub = "USB\\ROOT_HUB";
// Windows 10 2004: the first with pnputil /remove-device.
constexpr uint32_t kLastBuildWithoutRemove = 19040;

// The prefix has no closing "\", so longer names such as "USB\ROOT_HUB30\..." match too.
bool isRootHub(const std::string& id) { return startsWith(toUpper(id), kRootHub); }

// A node may have several hardware ids and one match is enough. A failed read or a missing value
// counts as "not a controller", so such a node is walked through like any other.
bool isUde(plat::DeviceTree& tree, const plat::DevNode& node) {
  auto ids = tree.regStrings(node, plat::DevRegProp::HardwareIds);
  if (!ids || !*ids) return false;
  for (const std::string& id : **ids) {
    if (equalFold(id, kUdeHardwareId)) return true;
  }
  return false;
}

// A failed read gives an empty list, so the walk goes on with the other branches.
std::vector<plat::DevNode> childrenOf(plat::DeviceTree& tree, const plat::DevNode& node) {
  auto children = tree.children(node);
  return children ? *children : std::vector<plat::DevNode>{};
}

// Adds up the direct children of each root hub right below the controller: two root hubs with 2
// and 1 children give Devices = 3. What hangs below those children is not counted. An unreadable
// status leaves Started false.
UdeNode udeOf(plat::DeviceTree& tree, const plat::DevNode& node, std::string id) {
  UdeNode ude{.ID = std::move(id)};
  auto status = tree.status(node);
  ude.Started = status && *status && (*status)->started();
  for (const plat::DevNode& child : childrenOf(tree, node)) {
    auto childId = tree.id(child);
    if (childId && isRootHub(*childId))
      ude.Devices += static_cast<int>(childrenOf(tree, child).size());
  }
  return ude;
}

// Stops at a controller, since udeOf has already looked at what lies below it, and at any root
// hub, so USB devices are not searched. A node whose id cannot be read is dropped with its whole
// branch.
void walk(plat::DeviceTree& tree, const plat::DevNode& node, std::vector<UdeNode>& out) {
  auto id = tree.id(node);
  if (!id) return;
  if (isUde(tree, node)) {
    out.push_back(udeOf(tree, node, *id));
    return;
  }
  if (isRootHub(*id)) return;
  for (const plat::DevNode& child : childrenOf(tree, node)) walk(tree, child, out);
}

// The digits after the last "\", or -1.
long long suffixOf(const std::string& id) {
  // Without a "\" find_last_of gives npos, and npos + 1 wraps to 0, so the whole id is taken as
  // the tail. "ROOT\USB\0002" gives 2.
  std::string_view tail = std::string_view(id).substr(id.find_last_of('\\') + 1);
  // 18 digits fit in a long long, so stoll below cannot overflow and throw.
  if (tail.empty() || tail.size() > 18) return -1;
  for (char c : tail) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return -1;
  }
  return std::stoll(std::string(tail));
}

// Ids whose removal was tried in this process: a failure is not retried until a restart.
std::mutex attemptedMu;
std::set<std::string> attempted;

bool firstAttempt(const std::string& id) {
  std::lock_guard lock(attemptedMu);
  return !attempted.contains(id);
}

void markAttempted(const std::string& id) {
  std::lock_guard lock(attemptedMu);
  attempted.insert(id);
}

}  // namespace

std::vector<UdeNode> udeNodes(plat::DeviceTree& tree) {
  std::vector<UdeNode> out;
  auto root = tree.locate("");
  if (root) walk(tree, *root, out);
  return out;
}

// Compares in a fixed order: carrying devices, then being started, then the higher number at the
// end of the id. Of two started, empty controllers ending in 0000 and 0001 the second wins. How
// many devices there are does not matter, only whether there are any.
bool udeBetter(const UdeNode& a, const UdeNode& b) {
  if ((a.Devices > 0) != (b.Devices > 0)) return a.Devices > 0;
  if (a.Started != b.Started) return a.Started;
  return suffixOf(a.ID) > suffixOf(b.ID);
}

std::vector<std::string> extraUDEs(const std::vector<UdeNode>& nodes) {
  std::vector<const UdeNode*> roots;
  int withDevices = 0;
  for (const UdeNode& n : nodes) {
    // Controllers that are not root-enumerated are neither counted nor offered for removal.
    if (!startsWith(toUpper(n.ID), "ROOT\\")) continue;
    roots.push_back(&n);
    if (n.Devices > 0) ++withDevices;
  }
  // With at most one controller carrying devices, udeBetter is sure to pick that one as the best,
  // so each id returned had no devices when the tree was read. With two or more carrying devices
  // nothing is returned.
  if (roots.size() < 2 || withDevices > 1) return {};
  const UdeNode* best = roots.front();
  for (const UdeNode* n : roots) {
    if (udeBetter(*n, *best)) best = n;
  }
  std::vector<std::string> out;
  for (const UdeNode* n : roots) {
    if (n != best) out.push_back(n->ID);
  }
  return out;
}

Task<void> importerTidy(Context ctx) {
  auto look = [] {
    // An unreadable version becomes build 0, which lands in the "too old" branch below, so nothing
    // is removed on a guess.
    auto version = plat::host().sysInfo->osVersion();
    return std::pair(udeNodes(*plat::host().deviceTree), version ? version->build : 0u);
  };
  auto [nodes, build] = co_await offload(look);
  const int of = static_cast<int>(nodes.size());
  for (const std::string& id : extraUDEs(nodes)) {
    // A successful removal is not recorded, so an id that turns up again later is tried again.
    if (!firstAttempt(id)) continue;
    if (build <= kLastBuildWithoutRemove) {
      markAttempted(id);
      log::warn(
          "importer: duplicate virtual USB controller left (no pnputil /remove-device before 2004)",
          {{"device", id}});
      continue;
    }
    std::vector<std::string> args = {"/remove-device", id};
    RunResult r =
        co_await run(ctx, std::chrono::seconds(60), systemExe("pnputil.exe"), std::move(args));
    // A time-out or an ended ctx also arrives here as an error and marks the id.
    if (r.err) {
      markAttempted(id);
      log::warn("importer: could not remove a duplicate virtual USB controller",
                {{"device", id}, {"of", of}, {"err", r.err}});
    } else {
      log::warn("importer: duplicate virtual USB controller removed", {{"device", id}, {"of", of}});
    }
  }
}

}  // namespace dorv::agent::tools
