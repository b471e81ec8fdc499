#pragma once

// The importer's upper filter driver, bound to the one root hub of its emulated USB controller
// instead of every hub of the USB class. A pure plan of what is out of shape, and a repair that
// applies it through an abstract host, so both run without Windows.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace dorv::agent {

inline constexpr std::string_view kFilterName = "usbip2_filter";
inline constexpr std::string_view kFilterImage = "\\SystemRoot\\System32\\drivers\\usbip2_filter.sys";
inline constexpr std::string_view kFilterDisplay = "USBip Upper Filter for USBHUB3";

extern const Error kFilterSysMissing;   // "USBIP_FILTER_SYS_MISSING"
extern const Error kVirtualHubMissing;  // "USBIP_VIRTUAL_HUB_MISSING"

bool isFilter(std::string_view name);

struct FilterSvcInfo {
  bool exists = false;
  uint32_t start = 0;
  std::string image;
  bool deleteFlag = false;
  std::vector<std::string> owners;
};

// What a repair has to do; afterwards, what it did.
struct FilterFix {
  bool create = false;   // create the service
  bool demand = false;   // start type to manual
  bool image = false;    // executable path to the drivers folder's image
  bool unmark = false;   // drop the deletion mark and the package owners
  bool classWide = false;  // take the filter off the USB class list
  bool hub = false;      // add the filter to the emulated root hub
  bool restart = false;  // restart the emulated root hub
  bool none() const { return !(create || demand || image || unmark || classWide || hub || restart); }
  bool operator==(const FilterFix&) const = default;
};

// "{create:false demand:true image:false unmark:false class:false hub:false restart:true}"
std::string toString(const FilterFix& fix);

class FilterHost {
 public:
  virtual ~FilterHost() = default;
  virtual Result<FilterSvcInfo> service() = 0;
  virtual bool sysPresent() = 0;
  virtual Error createService() = 0;
  virtual Error setDemand() = 0;
  virtual Error setImage() = 0;
  virtual Error unmark() = 0;
  virtual Result<std::vector<std::string>> classFilters() = 0;
  virtual Error setClassFilters(const std::vector<std::string>& filters) = 0;
  virtual Result<bool> hubFilter() = 0;
  virtual Error addHubFilter() = 0;
  virtual bool running() = 0;
  virtual Error restartVirtualHub() = 0;
  virtual Error markReboot() = 0;
};

FilterFix planFilter(const FilterSvcInfo& service, const std::vector<std::string>& classFilters, bool hubHasFilter,
                     bool filterRunning);

// REBOOT_REQUIRED when a class-wide filter was dropped: it leaves the physical hubs only when
// Windows restarts.
std::pair<FilterFix, Error> repairScopedFilter(FilterHost& host);

// Takes the filter off the USB class list and marks the restart that needs.
std::pair<bool, Error> dropClassFilter(FilterHost& host);

// The filter list with the filter's every entry (any case) and the empties removed, the filter
// itself last: bound once, after whatever else the hub loads.
std::vector<std::string> withFilterLast(const std::vector<std::string>& filters);

}  // namespace dorv::agent
