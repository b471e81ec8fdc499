/*
 * Simulates volumes as entries of volumes.json. SimVolumes answers lookups from a fresh read of
 * the file, and open() hands out a SimVolumeHandle that keeps only the name and finds the entry
 * again for each operation. Lock, flush and dismount act by editing that entry, which is where
 * their outcome can be seen. Storage numbers of disk interface paths come from devtree.json
 * instead.
 */
#include "platform/sim/sim_volumes.h"

#include <thread>

#include "base/strings.h"
#include "base/timing.h"
#include "platform/sim/json_util.h"
#include "platform/sim/sim_disk_sync.h"
#include "platform/win_errors.h"

namespace dorv::plat::sim {

namespace {

constexpr const char* kVolumesFile = "volumes.json";
// How long a flush waits for an imported disk's worker to write its cache through.
constexpr auto kDiskSyncLimit = std::chrono::seconds(60);

std::optional<StorageNumber> storageOf(const json& entry) {
  const json* s = findFold(entry, "storage");
  // A missing field or one that is not a pair means "no storage number", not an error.
  if (!s || !s->is_array() || s->size() != 2) return std::nullopt;
  return StorageNumber{(*s)[0].get<uint32_t>(), (*s)[1].get<uint32_t>()};
}

// Lets a name match with or without its trailing backslash.
std::string trimmedName(std::string_view name) { return std::string(trimRight(name, '\\')); }

// The result points into `vols`, so it is valid only as long as that document lives and is not
// restructured. Null covers both an unknown name and a file that is not a list.
const json* findVolume(const json& vols, std::string_view name) {
  if (!vols.is_array()) return nullptr;
  for (const auto& v : vols) {
    if (equalFold(trimmedName(valueOr<std::string>(v, "name", "")), trimmedName(name))) return &v;
  }
  return nullptr;
}

Error noSuchVolume(std::string_view name) {
  return sysError("volume " + std::string(name) + ": The system cannot find the file specified.", win::kFileNotFound);
}

class SimVolumeHandle : public VolumeHandle {
 public:
  SimVolumeHandle(World world, std::string name) : world_(std::move(world)), name_(std::move(name)) {}

  Error lock() override {
    // The refusal is counted in the world, so it is not returned from the edit (which would
    // discard the count with the rest of the change).
    Error refused;
    // Two errors are kept apart: `e` says the world could not be edited, `refused` that the
    // simulated lock was denied. With "busy_by" set to ["WINWORD.EXE"], the edit succeeds and
    // saves lock_refusals + 1, and the caller still gets access denied.
    Error e = edit([&](json& v) -> Error {
      const json* busy = findFold(v, "busy_by");
      if (valueOr(v, "lock_fails", false) || (busy && busy->is_array() && !busy->empty())) {
        v["lock_refusals"] = valueOr<int64_t>(v, "lock_refusals", 0) + 1;
        refused = sysError("lock volume " + name_ + ": Access is denied.", win::kAccessDenied);
        return {};
      }
      v["locked"] = true;
      v["locks"] = valueOr<int64_t>(v, "locks", 0) + 1;
      return {};
    });
    return e ? e : refused;
  }

  Error flush() override {
    // The entry is read first and the waiting done between this read and the final edit, so the
    // world's lock is not held during a slow flush and other tools can go on.
    auto vols = world_.read(kVolumesFile, json::array());
    if (!vols) return vols.error();
    const json* v = findVolume(*vols, name_);
    if (!v) return noSuchVolume(name_);
    if (int ms = valueOr(*v, "flush_ms", 0); ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    // An imported disk's cache is its attach worker's: the flush is done when the device has it.
    if (auto block = valueOr<std::string>(*v, "block", ""); !block.empty()) {
      const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(timing::scaled(kDiskSyncLimit));
      // On failure or timeout we return before the edit, so "flushes" counts only completed
      // flushes.
      if (Error e = syncImportedDisk(block, limit)) return Error::wrap("flush volume " + name_, e);
    }
    return edit([](json& e) -> Error {
      e["flushes"] = valueOr<int64_t>(e, "flushes", 0) + 1;
      return {};
    });
  }

  Error dismount() override {
    return edit([](json& e) -> Error {
      // Only leaves a mark; the mount paths stay on the entry, and neither a prior lock nor a
      // flush is checked.
      e["dismounted"] = true;
      return {};
    });
  }

  ~SimVolumeHandle() override {
    (void)edit([](json& e) -> Error {
      // Closing the handle ends the lock, but the counters and "dismounted" stay for later
      // inspection. A destructor has no way to return an error, so the result is dropped.
      e.erase("locked");
      return {};
    });
  }

 private:
  Error edit(const std::function<Error(json&)>& f) {
    return world_.update(kVolumesFile, json::array(), [&](json& vols) -> Error {
      const json* v = findVolume(vols, name_);
      if (!v) return noSuchVolume(name_);
      // The cast is sound because `vols` is itself a mutable document; findVolume merely returns a
      // const view of it.
      return f(const_cast<json&>(*v));
    });
  }

  World world_;
  std::string name_;
};

// A mount time in the future simulates a volume that takes a while to appear: set to now + 2000,
// mountPaths() gives an empty list for two seconds. A missing field means already mounted.
bool mounted(const json& v) { return valueOr<int64_t>(v, "mount_at_unix_ms", 0) <= nowUnixMs(); }

}  // namespace

Result<std::optional<StorageNumber>> SimVolumes::storageNumber(std::string_view path) {
  auto vols = world_.read(kVolumesFile, json::array());
  if (!vols) return vols.error();
  // A known volume ends the search here, even when it has no storage number; the device tree is
  // consulted only for other paths.
  if (const json* v = findVolume(*vols, path)) return storageOf(*v);
  auto tree = world_.read("devtree.json", json::object());
  if (!tree) return tree.error();
  const json* nodes = findFold(*tree, "nodes");
  // A tree without nodes gives an absent number, whereas a path that no node lists is "not found"
  // below.
  if (!nodes) return std::optional<StorageNumber>();
  for (const auto& node : *nodes) {
    const json* ifaces = findFold(node, "interfaces");
    if (!ifaces || !ifaces->is_object()) continue;
    // "interfaces" is an object whose values are lists of paths; its keys do not matter here.
    for (const auto& paths : *ifaces) {
      for (const auto& p : paths) {
        if (p.is_string() && equalFold(p.get<std::string>(), path)) return storageOf(node);
      }
    }
  }
  return sysError("open " + std::string(path) + ": The system cannot find the file specified.", win::kFileNotFound);
}

Result<std::vector<std::string>> SimVolumes::list() {
  auto vols = world_.read(kVolumesFile, json::array());
  if (!vols) return vols.error();
  std::vector<std::string> out;
  if (!vols->is_array()) return Error::make("volumes.json: a list of volumes expected");
  for (const auto& v : *vols) out.push_back(trimmedName(valueOr<std::string>(v, "name", "")));
  return out;
}

Result<std::vector<std::string>> SimVolumes::mountPaths(std::string_view name) {
  auto vols = world_.read(kVolumesFile, json::array());
  if (!vols) return vols.error();
  const json* v = findVolume(*vols, name);
  if (!v) return noSuchVolume(name);
  // Not mounted yet is an empty list, distinct from the error for an unknown volume.
  if (!mounted(*v)) return std::vector<std::string>();
  return valueOr<std::vector<std::string>>(*v, "mount_paths", {});
}

std::string SimVolumes::rootDir(std::string_view name) {
  auto vols = world_.read(kVolumesFile, json::array());
  const json* v = vols ? findVolume(*vols, name) : nullptr;
  // A volume without a folder gets one that does not exist, so reads fail as "not found".
  return world_.fsPath(v ? valueOr<std::string>(*v, "dir", "missing-volume") : "missing-volume");
}

Result<std::unique_ptr<VolumeHandle>> SimVolumes::open(std::string_view name) {
  auto vols = world_.read(kVolumesFile, json::array());
  if (!vols) return vols.error();
  // Existence is checked only at this moment. If the entry is removed later, the handle's own
  // operations report it as not found.
  if (!findVolume(*vols, name)) return noSuchVolume(name);
  return std::unique_ptr<VolumeHandle>(std::make_unique<SimVolumeHandle>(world_, std::string(name)));
}

}  // namespace dorv::plat::sim
