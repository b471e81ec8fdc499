#pragma once

// The shares store (shares.json): which devices and which physical ports the user shared
// through this system, which unshares are still pending, and which special devices the user
// agreed to share by hand. usbipd-win remembers every binding, whoever made it; this store is
// what makes a binding ours.
//
// Every operation holds the store's own lock for its whole run and calls nothing outside the
// store; those that change something write the file before they return (blocking work, done
// after the lock is released, so that a reader on the I/O thread never waits for a disk).

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tools/usbipd_state.h"
#include "base/error.h"
#include "proto/records.h"

namespace dorv::agent {

inline constexpr size_t kMaxSharedPorts = 64;

// Whether a device on `port` sits on the shared port `shared`: the same port, or one nested
// below it ("#" between location-path levels, "." between bus-id levels).
bool portCovers(std::string_view shared, std::string_view port);

class Shares {
 public:
  // The data folder's shares.json.
  static std::unique_ptr<Shares> load();
  // A missing file starts an adoption of the existing bindings; an unreadable or torn one
  // counts nothing as shared.
  static std::unique_ptr<Shares> load(std::string file);
  // Writes the file whole through a flushed temporary sibling (writeReadable).
  using FileWriter = std::function<Error(const std::string& path, std::string_view bytes)>;
  static std::unique_ptr<Shares> load(std::string file, FileWriter write);

  // No file existed at load: the first inventory adopts the existing bindings.
  bool needsAdopt() const;
  // Adds the ids not held yet; the next `filter` saves them.
  void adoptPersisted(const std::vector<std::string>& instanceIds);

  void set(std::string_view instanceId, bool shared);
  // Records the code of an unshare that has not completed.
  void pendUnshare(std::string_view instanceId, std::string_view code);
  void unshared(std::string_view instanceId);
  std::optional<std::string> pending(std::string_view instanceId) const;
  // The user's agreement to share a special device by hand.
  void consent(std::string_view instanceId, bool on);
  bool consented(std::string_view instanceId) const;
  bool has(std::string_view instanceId) const;
  // True the first time for an id: an automatic bind is tried once.
  bool claim(std::string_view instanceId);

  // False for an invalid name, a 65th port or no change.
  bool setPort(std::string_view port, bool on);
  std::vector<std::string> ports() const;
  bool covers(std::string_view port) const;

  // One inventory pass: marks each device's port, shared and pending state and returns those
  // to bind now. `exporting` holds the bus ids of running exports.
  std::vector<proto::Device> filter(std::vector<proto::Device>& devices,
                                    const std::set<std::string>& exporting);
  // The bindings this system made.
  std::vector<tools::Binding> ours(const std::vector<tools::Binding>& bindings) const;

 private:
  Shares(std::string file, FileWriter write) : file_(std::move(file)), write_(std::move(write)) {}

  bool coversLocked(std::string_view port) const;  // (lock)
  // (lock) `filter`'s work; whether the file must be written.
  bool filterLocked(std::vector<proto::Device>& devices, const std::set<std::string>& exporting,
                    std::vector<proto::Device>& toBind);
  // Runs `edit` under the lock; when it reports a change, the file is written afterwards.
  bool change(const std::function<bool()>& edit);
  // Writes the latest state unless the file holds it already; without the lock held.
  void save();

  mutable std::mutex mu;
  const std::string file_;
  const FileWriter write_;
  // Orders the writes, so the file ends with the latest state; held across the disk write,
  // never taken with `mu` held, nor by a reader.
  std::mutex saving;
  uint64_t changes = 0;  // (lock) raised by every change
  uint64_t written = 0;  // (saving) the change the file holds
  bool adopt = false;    // (lock)
  // (lock) automatic bind tried, or unshared by the user; not saved
  std::set<std::string, std::less<>> tried;
  std::vector<std::string> devices;                           // (lock) "devices"
  std::vector<std::string> sharedPorts;                       // (lock) "ports"
  std::map<std::string, std::string, std::less<>> unsharing;  // (lock) "unsharing"
  std::vector<std::string> special;                           // (lock) "special"
};

}  // namespace dorv::agent
