#pragma once

// The shares store (shares.json): which devices and which physical ports the user shared
// through this system, which unshares are still pending, and which special devices the user
// agreed to share by hand. usbipd-win remembers every binding, whoever made it; this store is
// what makes a binding ours.
//
// Every operation holds the store's own lock for its whole run and calls nothing outside the
// store; those that change something write the file before they return (blocking work).

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tools/usbipd_state.h"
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
  explicit Shares(std::string file) : file_(std::move(file)) {}

  bool holds(std::string_view instanceId) const;   // (lock)
  bool coversLocked(std::string_view port) const;  // (lock)
  void save();                                     // (lock)

  mutable std::mutex mu;
  const std::string file_;
  bool adopt = false;  // (lock)
  // (lock) automatic bind tried, or unshared by the user; not saved
  std::set<std::string, std::less<>> tried;
  std::vector<std::string> devices;                           // (lock) "devices"
  std::vector<std::string> sharedPorts;                       // (lock) "ports"
  std::map<std::string, std::string, std::less<>> unsharing;  // (lock) "unsharing"
  std::vector<std::string> special;                           // (lock) "special"
};

}  // namespace dorv::agent
