#pragma once

// When an imported device is usable: its Plug and Play tree has a mounted volume, a non-storage
// device has started and settled, or the tree is stuck with a problem. The agent reports
// "connected" only then, so the user's first look at the device finds it working.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async.h"
#include "base/clock.h"
#include "base/context.h"
#include "platform/device_tree.h"
#include "platform/volumes.h"

namespace dorv::agent {

struct PnpNode {
  std::string id;
  std::string cls;       // setup class
  bool storage = false;  // a compatible id of USB mass storage
  bool ok = false;       // started without a problem, or disabled on purpose
};

struct TreeSummary {
  bool storage = false;
  std::vector<std::string> disks;  // the disk drives, else the CD-ROM drives
  bool started = false;            // not empty and every node ok
  std::string signature;           // changes whenever a node comes, goes or changes state
};

bool hasClass08(const std::vector<std::string>& compatibleIds);
TreeSummary lookAt(const std::vector<PnpNode>& nodes);
// The device and everything below it, breadth first; empty when the device is not there.
std::vector<PnpNode> pnpTree(plat::DeviceTree& tree, std::string_view instanceId);
// With several devices on one port, the ones of the session's model ("VVVVPPPP").
std::vector<std::string> ofModel(std::vector<std::string> ids, std::string_view model);
// A volume of the disks has a drive letter or a folder to be reached at.
bool mounted(plat::DeviceTree& tree, plat::Volumes& volumes, const std::vector<std::string>& disks);

// Follows the tree's signature over time and answers once the device is plainly usable or
// plainly stuck.
class ReadyTracker {
 public:
  std::optional<std::string> next(const TreeSummary& s, const std::function<bool()>& isMounted,
                                  timing::TimePoint now);
  void forget() { signature_.clear(); }

 private:
  std::string signature_;
  timing::TimePoint since_{};
};

struct ReadyWatch {
  std::function<int()> vport;        // 0 while there is none
  std::string model;
  timing::TimePoint importStart;
  std::function<bool()> wanted;      // the import still goes on
  std::function<Task<void>()> storageSeen;  // called once, when storage shows up
};

struct Readiness {
  std::string what;  // "volume", "pnp", "problem", "no volume", or why the wait ended
  bool ok = false;
};

Task<Readiness> waitReady(Context ctx, ReadyWatch watch);

}  // namespace dorv::agent
