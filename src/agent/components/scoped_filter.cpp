#include "agent/components/scoped_filter.h"

#include <algorithm>

#include <fmt/core.h>

#include "agent/components/component.h"
#include "base/strings.h"

namespace dorv::agent {

const Error kFilterSysMissing = Error::make("USBIP_FILTER_SYS_MISSING");
const Error kVirtualHubMissing = Error::make("USBIP_VIRTUAL_HUB_MISSING");

namespace {

constexpr uint32_t kDemandStart = 3;

bool listsFilter(const std::vector<std::string>& filters) { return std::ranges::any_of(filters, isFilter); }

std::vector<std::string> withoutFilter(const std::vector<std::string>& filters) {
  std::vector<std::string> out;
  for (const auto& f : filters) {
    if (!isFilter(f)) out.push_back(f);
  }
  return out;
}

}  // namespace

bool isFilter(std::string_view name) { return equalFold(name, kFilterName); }

std::string toString(const FilterFix& f) {
  return fmt::format("{{create:{} demand:{} image:{} unmark:{} class:{} hub:{} restart:{}}}", f.create, f.demand,
                     f.image, f.unmark, f.classWide, f.hub, f.restart);
}

FilterFix planFilter(const FilterSvcInfo& service, const std::vector<std::string>& classFilters, bool hubHasFilter,
                     bool filterRunning) {
  FilterFix fix;
  fix.create = !service.exists;
  if (service.exists) {
    fix.demand = service.start != kDemandStart;
    fix.image = !equalFold(service.image, kFilterImage);
    fix.unmark = service.deleteFlag || !service.owners.empty();
  }
  fix.classWide = listsFilter(classFilters);
  fix.hub = !hubHasFilter;
  const bool settled = filterRunning && !fix.create && hubHasFilter;
  fix.restart = settled ? fix.image : true;
  return fix;
}

std::pair<bool, Error> dropClassFilter(FilterHost& host) {
  auto filters = host.classFilters();
  if (!filters) return {false, filters.error()};
  if (!listsFilter(*filters)) return {false, {}};
  if (Error err = host.setClassFilters(withoutFilter(*filters))) return {false, err};
  return {true, host.markReboot()};
}

std::pair<FilterFix, Error> repairScopedFilter(FilterHost& host) {
  auto service = host.service();
  if (!service) return {{}, service.error()};
  auto classFilters = host.classFilters();
  if (!classFilters) return {{}, classFilters.error()};
  auto hubHasFilter = host.hubFilter();
  if (!hubHasFilter) return {{}, hubHasFilter.error()};
  const FilterFix fix = planFilter(*service, *classFilters, *hubHasFilter, host.running());

  if ((fix.create || fix.image) && !host.sysPresent()) return {fix, kFilterSysMissing};
  if (fix.classWide) {
    if (Error err = dropClassFilter(host).second) return {fix, err};
  }
  const std::pair<bool, Error (FilterHost::*)()> steps[] = {
      {fix.create, &FilterHost::createService}, {fix.demand, &FilterHost::setDemand},
      {fix.image, &FilterHost::setImage},       {fix.unmark, &FilterHost::unmark},
      {fix.hub, &FilterHost::addHubFilter},     {fix.restart, &FilterHost::restartVirtualHub},
  };
  for (const auto& [needed, step] : steps) {
    if (!needed) continue;
    if (Error err = (host.*step)()) return {fix, err};
  }
  return {fix, fix.classWide ? kRebootRequired : Error()};
}

std::vector<std::string> withFilterLast(const std::vector<std::string>& filters) {
  std::vector<std::string> out;
  for (const auto& f : withoutFilter(filters)) {
    if (!f.empty()) out.push_back(f);
  }
  out.emplace_back(kFilterName);
  return out;
}

}  // namespace dorv::agent
