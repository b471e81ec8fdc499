/*
 * Keeps the sharing state in memory and mirrors it to a JSON file. The methods that edit saved
 * state pass through change(), which runs the edit under the lock and then has save() write a
 * snapshot with that lock released. Each inventory pass goes through filter(), which reconciles
 * the store with the bindings found, marks the devices in place and picks those to bind. The set
 * of tried ids lives in memory only and keeps automatic binds from repeating on every pass.
 */
#include "agent/sharing/shares.h"

#include <algorithm>

#include "agent/sharing/shares_file.h"
#include "agent/state/data_files.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "proto/device_ids.h"

namespace dorv::agent {

namespace {

bool contains(const std::vector<std::string>& list, std::string_view id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

void removeId(std::vector<std::string>& list, std::string_view id) {
  list.erase(std::remove(list.begin(), list.end(), id), list.end());
}

}  // namespace

bool portCovers(std::string_view shared, std::string_view port) {
  if (shared.empty() || !port.starts_with(shared)) return false;
  // Equal lengths are settled first, so the index below is within the port's text.
  if (port.size() == shared.size()) return true;
  char next = port[shared.size()];
  return next == '#' || next == '.';
}

std::unique_ptr<Shares> Shares::load() { return load(dataFile("shares.json")); }

std::unique_ptr<Shares> Shares::load(std::string file) { return load(std::move(file), writeReadable); }

std::unique_ptr<Shares> Shares::load(std::string file, FileWriter write) {
  std::unique_ptr<Shares> s(new Shares(std::move(file), std::move(write)));
  auto bytes = readFile(s->file_);
  if (!bytes) {
    // Only a missing file starts adoption. Any other read error leaves the store empty with
    // adoption off, so existing bindings are not claimed by mistake.
    if (bytes.error().is(kNotExist)) {
      s->adopt = true;
    } else {
      log::warn("shares: unreadable, nothing counts as shared",
                {{"file", s->file_}, {"err", bytes.error()}});
    }
    return s;
  }
  SharesFile f;
  if (Error err = json::decode(*bytes, f)) {
    log::warn("shares: torn file, nothing counts as shared until shared again",
              {{"file", s->file_}, {"bytes", bytes->size()}});
    return s;
  }
  s->devices = std::move(f.Devices);
  s->sharedPorts = std::move(f.Ports);
  s->unsharing.insert(f.Unsharing.begin(), f.Unsharing.end());
  s->special = std::move(f.Special);
  return s;
}

// The edit runs with the mutex held, and that mutex is not recursive: an edit must use the
// lock-free helpers, since calling has() or covers() from it would deadlock. Returning false skips
// the write.
bool Shares::change(const std::function<bool()>& edit) {
  {
    std::lock_guard lock(mu);
    if (!edit()) return false;
    ++changes;
  }
  save();
  return true;
}

void Shares::save() {
  if (file_.empty()) return;
  // Taken before the state is copied, not just before the write; otherwise an older snapshot could
  // reach the disk after a newer one.
  std::lock_guard order(saving);
  std::string bytes;
  uint64_t state = 0;
  {
    std::lock_guard lock(mu);
    // Two threads raise the count to 5 and 6 before either saves: the first to get here writes
    // state 6, and the second finds 6 already written and returns.
    if (changes == written) return;  // a later save wrote this state already
    state = changes;
    SharesFile f{devices, sharedPorts, {unsharing.begin(), unsharing.end()}, special};
    bytes = json::encode(f);
  }
  // Through a flushed temporary sibling and a rename: a crash leaves the old file or the new one.
  if (Error err = write_(file_, bytes)) {
    log::warn("shares: not saved", {{"file", file_}, {"err", err}});
    // The written count stays behind, so the next save writes the whole state again. Until then
    // the change holds in memory only.
    return;
  }
  written = state;
}

bool Shares::needsAdopt() const {
  std::lock_guard lock(mu);
  return adopt;
}

// Neither counts a change nor ends the adoption: the flag stays set until filter() clears it, and
// that pass reports a change, which saves these ids too.
void Shares::adoptPersisted(const std::vector<std::string>& instanceIds) {
  std::lock_guard lock(mu);
  for (const std::string& id : instanceIds) {
    if (!contains(devices, id)) devices.push_back(id);
  }
}

void Shares::set(std::string_view instanceId, bool shared) {
  change([&] {
    if (instanceId.empty()) return false;
    bool changed = false;
    if (!shared) {
      // An unshared device on a shared port is not bound again by the port rule.
      tried.emplace(instanceId);
      if (contains(special, instanceId)) {
        removeId(special, instanceId);
        changed = true;
      }
    }
    // An unshare can matter even for an id that is not in the device list: if only its consent was
    // removed, changed is true and the file is still written.
    if (contains(devices, instanceId) == shared) return changed;
    if (shared) {
      devices.emplace_back(instanceId);
      // Sharing again cancels a pending unshare, which would otherwise still be on record against
      // a device the user wants shared.
      if (auto it = unsharing.find(instanceId); it != unsharing.end()) unsharing.erase(it);
    } else {
      removeId(devices, instanceId);
    }
    return true;
  });
}

void Shares::pendUnshare(std::string_view instanceId, std::string_view code) {
  change([&] {
    // A device that is shared again by now gets no pending unshare, so a late failure report
    // cannot override the newer decision.
    if (instanceId.empty() || contains(devices, instanceId)) return false;
    auto it = unsharing.find(instanceId);
    if (it != unsharing.end() && it->second == code) return false;
    unsharing.insert_or_assign(std::string(instanceId), std::string(code));
    return true;
  });
}

void Shares::unshared(std::string_view instanceId) {
  change([&] {
    auto it = unsharing.find(instanceId);
    if (it == unsharing.end()) return false;
    unsharing.erase(it);
    return true;
  });
}

std::optional<std::string> Shares::pending(std::string_view instanceId) const {
  std::lock_guard lock(mu);
  auto it = unsharing.find(instanceId);
  if (it == unsharing.end()) return std::nullopt;
  return it->second;
}

void Shares::consent(std::string_view instanceId, bool on) {
  change([&] {
    // Equality with the wanted state covers both no-op cases: agreeing twice and withdrawing what
    // was not given.
    if (instanceId.empty() || contains(special, instanceId) == on) return false;
    if (on) {
      special.emplace_back(instanceId);
    } else {
      removeId(special, instanceId);
    }
    return true;
  });
}

bool Shares::consented(std::string_view instanceId) const {
  std::lock_guard lock(mu);
  return contains(special, instanceId);
}

bool Shares::has(std::string_view instanceId) const {
  std::lock_guard lock(mu);
  return contains(devices, instanceId);
}

bool Shares::claim(std::string_view instanceId) {
  std::lock_guard lock(mu);
  // The id stays claimed even if the bind then fails, so a failing device is not retried every
  // pass. A restart, a port change or the device's absence from an inventory makes it eligible
  // again.
  return tried.emplace(instanceId).second;
}

bool Shares::setPort(std::string_view port, bool on) {
  return change([&] {
    if (!proto::ValidPortName(port) || contains(sharedPorts, port) == on) return false;
    if (on) {
      // Checked only when adding, so a full list can still be shortened.
      if (sharedPorts.size() >= kMaxSharedPorts) return false;
      sharedPorts.emplace_back(port);
    } else {
      removeId(sharedPorts, port);
    }
    // A port change is the user's new word: devices tried or unshared before may be bound again.
    tried.clear();
    return true;
  });
}

std::vector<std::string> Shares::ports() const {
  std::lock_guard lock(mu);
  return sharedPorts;
}

bool Shares::covers(std::string_view port) const {
  std::lock_guard lock(mu);
  return coversLocked(port);
}

bool Shares::coversLocked(std::string_view port) const {
  return std::any_of(sharedPorts.begin(), sharedPorts.end(),
                     [&](const std::string& shared) { return portCovers(shared, port); });
}

std::vector<proto::Device> Shares::filter(std::vector<proto::Device>& list,
                                          const std::set<std::string>& exporting) {
  std::vector<proto::Device> toBind;
  // The marks on the list and the devices to bind are filled in whether or not the edit reports a
  // change; that result only decides whether the file is written.
  change([&] { return filterLocked(list, exporting, toBind); });
  return toBind;
}

bool Shares::filterLocked(std::vector<proto::Device>& list, const std::set<std::string>& exporting,
                          std::vector<proto::Device>& toBind) {
  std::set<std::string, std::less<>> present;
  bool changed = false;
  for (proto::Device& d : list) {
    const std::string& id = d.InstanceID;
    present.insert(id);
    // Without a known physical port the bus id stands in, so port rules can still match it.
    if (d.Port.empty()) d.Port = d.BusID;
    const bool usable = d.Policy.empty() && !id.empty();
    // During adoption, bindings the policy refuses are passed over here.
    if (adopt && d.Bound && d.Policy.empty() && !contains(devices, id)) {
      devices.push_back(id);
      changed = true;
    }
    d.PortShared = coversLocked(d.Port);
    bool inStore = contains(devices, id);
    const bool exported = exporting.contains(d.BusID);
    // Not yet claimed or unshared by the user. This only reads the set; the id enters it when the
    // caller claims it, so an unclaimed device is offered again on the next pass.
    const bool fresh = usable && !tried.contains(id);
    // For example, with "1-2" shared, an unbound, allowed device on "1-2.3" is returned for
    // binding. Once claimed it is no longer fresh, and if that bind fails, later passes leave it
    // alone.
    if ((d.PortShared || inStore) && !d.Bound && !exported && fresh) {
      toBind.push_back(d);
    } else if (d.PortShared && !inStore && d.Bound && fresh) {
      // Bound on a shared port: taken as ours.
      devices.push_back(id);
      unsharing.erase(id);
      inStore = true;
      changed = true;
    }
    // inStore may have just turned true above, in which case the device counts as shared and shows
    // no pending unshare.
    if (auto it = unsharing.find(id); it != unsharing.end() && !inStore) {
      if (d.Bound) {
        d.Unsharing = it->second;
      } else {
        // Unbound some other way: the unshare is complete.
        unsharing.erase(it);
        changed = true;
      }
    }
    // A binding someone else made is not shown as shared.
    d.Bound = d.Bound && (inStore || exported);
  }
  // Unplugging a device clears its mark, so it gets a new automatic try when it returns.
  std::erase_if(tried, [&](const std::string& id) { return !present.contains(id); });
  // The first inventory writes the file even when it adopted nothing: adoption is over.
  changed = changed || adopt;
  adopt = false;
  return changed;
}

std::vector<tools::Binding> Shares::ours(const std::vector<tools::Binding>& bindings) const {
  std::lock_guard lock(mu);
  std::vector<tools::Binding> out;
  for (const tools::Binding& b : bindings) {
    // Until adoption ends, every binding counts as ours. A pending unshare counts too, although
    // its id has left the device list, because its binding may still exist.
    if (adopt || unsharing.contains(b.InstanceID) || contains(devices, b.InstanceID) ||
        (!b.Port.empty() && coversLocked(b.Port))) {
      out.push_back(b);
    }
  }
  return out;
}

}  // namespace dorv::agent
