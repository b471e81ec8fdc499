/*
 * Checks how the usbip2_filter driver service is brought back into shape, from the pure plan to
 * the operations that carry it out. planFilter turns the observed state into FilterFix flags;
 * repairScopedFilter reads that state through a FilterHost, plans, and applies the changes in a
 * fixed order. FakeFilterHost keeps the state in memory, so a second repair sees what the first
 * one changed. Its call log holds changes and not reads, which lets a test prove that a run
 * stopped early or touched nothing.
 */
#include "agent/components/scoped_filter.h"

#include <gtest/gtest.h>

#include "agent/components/component.h"

namespace dorv::agent {
namespace {

// Differs from kFilterImage by more than letter case, which is what makes the plan ask for the
// image repair.
constexpr const char* kStoreImage =
    "\\SystemRoot\\System32\\DriverStore\\FileRepository\\usbip2_filter.inf_amd64_1234\\usbip2_filter.sys";

// The baseline that needs no fix once the hub has the filter, the class list lacks it and the
// driver runs. Start value 3 is a Windows demand start, 2 an automatic one. Tests spoil single
// fields of it so that a flag can be traced to its cause.
FilterSvcInfo healthy() { return {.exists = true, .start = 3, .image = std::string(kFilterImage)}; }

TEST(PlanFilter, NamesEveryRepairTheFilterNeeds) {
  struct Case {
    std::string name;
    FilterSvcInfo service;
    std::vector<std::string> classFilters;
    bool hubHasFilter, running;
    FilterFix want;
  };
  FilterSvcInfo storeImage = healthy();
  storeImage.image = kStoreImage;
  FilterSvcInfo autoStart = healthy();
  autoStart.start = 2;
  FilterSvcInfo marked = healthy();
  marked.deleteFlag = true;
  // Ownership by a driver package leads to the same unmark flag as a pending deletion, even though
  // deleteFlag itself is not set here.
  FilterSvcInfo owned = healthy();
  owned.owners = {"usbip2_filter.inf"};
  // Windows paths ignore case, so this spelling must not cause an image rewrite and the restart
  // that comes with it.
  FilterSvcInfo upperImage = healthy();
  upperImage.image = "\\SYSTEMROOT\\system32\\DRIVERS\\usbip2_filter.sys";
  // Flags can imply or exclude one another. A missing service yields create without demand or
  // image, since creation covers both. The create, image and hub fixes bring restart along even
  // while the driver runs; demand, unmark and classWide on their own do not.
  for (const Case& tc : std::vector<Case>{
           {"in shape", healthy(), {}, true, true, {}},
           {"image path differing only in case", upperImage, {}, true, true, {}},
           {"no service", {}, {}, true, true, {.create = true, .restart = true}},
           {"no service, nothing else", {}, {}, false, false, {.create = true, .hub = true, .restart = true}},
           {"driver-store image, running on its hub", storeImage, {}, true, true, {.image = true, .restart = true}},
           {"not running", healthy(), {}, true, false, {.restart = true}},
           {"automatic start", autoStart, {}, true, true, {.demand = true}},
           {"marked for deletion", marked, {}, true, true, {.unmark = true}},
           {"owned by a driver package", owned, {}, true, true, {.unmark = true}},
           {"class-wide, in upper case", healthy(), {"a", "USBIP2_FILTER"}, true, true, {.classWide = true}},
           {"other class filters only", healthy(), {"a", "b"}, true, true, {}},
           {"hub without it", healthy(), {}, false, true, {.hub = true, .restart = true}},
       }) {
    // Comparing the text forms makes a failure show the flags by name.
    EXPECT_EQ(toString(planFilter(tc.service, tc.classFilters, tc.hubHasFilter, tc.running)), toString(tc.want))
        << tc.name;
  }
}

TEST(PlanFilter, WritesItsFlagsInOrder) {
  // Flags left out of the initializer must still be printed, as false, so the text has the same
  // shape for any plan.
  EXPECT_EQ(toString({.demand = true, .classWide = true, .restart = true}),
            "{create:false demand:true image:false unmark:false class:true hub:false restart:true}");
  EXPECT_TRUE(FilterFix{}.none());
  EXPECT_FALSE(FilterFix{.unmark = true}.none());
}

// A host that keeps the filter's state in memory and records the operations run on it.
class FakeFilterHost final : public FilterHost {
 public:
  FilterSvcInfo svc = healthy();
  std::vector<std::string> classList;
  std::vector<std::string> hubList{"usbip2_filter"};
  bool sys = true, isRunning = true;
  std::string failing;  // the operation that fails
  // Names of the attempted changes in call order. Reads such as service() go through op() alone
  // and leave no entry.
  std::vector<std::string> calls;

  Result<FilterSvcInfo> service() override {
    if (Error e = op("service")) return e;
    return svc;
  }
  bool sysPresent() override { return sys; }
  Error createService() override { return change("createService", [&] { svc = healthy(); }); }
  Error setDemand() override { return change("setDemand", [&] { svc.start = 3; }); }
  Error setImage() override { return change("setImage", [&] { svc.image = kFilterImage; }); }
  // Clears both causes of the unmark flag; leaving either one set would make the next plan ask for
  // unmark again.
  Error unmark() override { return change("unmark", [&] { svc.deleteFlag = false, svc.owners.clear(); }); }
  Result<std::vector<std::string>> classFilters() override {
    if (Error e = op("classFilters")) return e;
    return classList;
  }
  Error setClassFilters(const std::vector<std::string>& list) override {
    return change("setClassFilters", [&] { classList = list; });
  }
  Result<bool> hubFilter() override {
    if (Error e = op("hubFilter")) return e;
    return std::ranges::any_of(hubList, isFilter);
  }
  Error addHubFilter() override { return change("addHubFilter", [&] { hubList = withFilterLast(hubList); }); }
  bool running() override { return isRunning; }
  // Leaves isRunning as it was, so a test that starts with a stopped driver would still get a
  // restart in its next plan.
  Error restartVirtualHub() override { return change("restartVirtualHub", [] {}); }
  Error markReboot() override { return change("markReboot", [] {}); }

 private:
  Error op(const std::string& name) { return failing == name ? Error::make(name + " failed") : Error(); }
  template <class F>
  Error change(const std::string& name, F apply) {
    // Logged before the failure check, so a failing change is the last entry in calls while its
    // effect on the state is never applied.
    calls.push_back(name);
    if (Error e = op(name)) return e;
    apply();
    return {};
  }
};

TEST(RepairScopedFilter, AppliesThePlanInOrderAndReportsTheClassRestart) {
  FakeFilterHost host;
  // Three service faults at once: automatic start, wrong image and pending deletion. Together with
  // the class-wide entry they give four repairs, and the image repair adds the restart.
  host.svc = {.exists = true, .start = 2, .image = kStoreImage, .deleteFlag = true};
  host.classList = {"first", "USBIP2_FILTER", "last"};
  // The filter is already among the hub's entries, so no hub fix is planned and this untidy list
  // stays as it is.
  host.hubList = {"", "Usbip2_Filter", "other", "usbip2_filter"};
  auto [fix, err] = repairScopedFilter(host);
  // Leaving the class list needs a reboot, so the result carries kRebootRequired although the
  // whole plan was applied. A caller must not read this error as a repair that stopped halfway.
  EXPECT_TRUE(err.is(kRebootRequired)) << err.message();
  EXPECT_EQ(toString(fix), toString({.demand = true, .image = true, .unmark = true, .classWide = true,
                                     .restart = true}));
  // The class-wide entry goes first and the reboot mark follows it directly; the hub restart comes
  // last, after the service settings it should pick up.
  EXPECT_EQ(host.calls, (std::vector<std::string>{"setClassFilters", "markReboot", "setDemand", "setImage", "unmark",
                                                  "restartVirtualHub"}));
  EXPECT_EQ(host.classList, (std::vector<std::string>{"first", "last"}));

  // The second run starts from the state the first one left, which shows that the repair settles:
  // no fix, no error and no further change.
  host.calls.clear();
  auto [again, againErr] = repairScopedFilter(host);
  EXPECT_FALSE(againErr) << againErr.message();
  EXPECT_TRUE(again.none()) << toString(again);
  EXPECT_TRUE(host.calls.empty());
}

TEST(RepairScopedFilter, ChangesNothingWithoutTheDriverFile) {
  for (bool create : {true, false}) {
    FakeFilterHost host;
    host.sys = false;
    // A class-wide entry is present too, yet even its removal must not happen while the driver
    // file is absent.
    host.classList = {"usbip2_filter"};
    if (create) {
      host.svc = {};
    } else {
      host.svc.image = kStoreImage;
    }
    auto [fix, err] = repairScopedFilter(host);
    EXPECT_TRUE(err.is(kFilterSysMissing)) << err.message();
    // The plan is still returned with the error, so the caller can tell what was needed.
    EXPECT_EQ(fix.create, create);
    EXPECT_TRUE(host.calls.empty()) << "create " << create;
  }
}

TEST(RepairScopedFilter, StopsAtTheFirstFailure) {
  struct Case {
    std::string failing;
    std::vector<std::string> calls;
    bool planned;  // the plan comes back with the error
  };
  // Failing reads end the run before a plan exists, so calls and fix are both empty. Failing
  // changes return the full plan, with calls ending at the one that failed. For example, when
  // createService fails, addHubFilter is not attempted.
  for (const Case& tc : std::vector<Case>{
           {"service", {}, false},
           {"classFilters", {}, false},
           {"hubFilter", {}, false},
           {"setClassFilters", {"setClassFilters"}, true},
           {"markReboot", {"setClassFilters", "markReboot"}, true},
           {"createService", {"setClassFilters", "markReboot", "createService"}, true},
           {"addHubFilter", {"setClassFilters", "markReboot", "createService", "addHubFilter"}, true},
       }) {
    FakeFilterHost host;
    // No service, a class-wide entry and an empty hub list force a plan that reaches every change
    // named in the table.
    host.svc = {};
    host.classList = {"usbip2_filter"};
    host.hubList = {};
    host.failing = tc.failing;
    auto [fix, err] = repairScopedFilter(host);
    EXPECT_EQ(err.message(), tc.failing + " failed");
    EXPECT_EQ(host.calls, tc.calls) << tc.failing;
    EXPECT_EQ(fix.none(), !tc.planned) << tc.failing;
  }
}

TEST(DropClassFilter, RemovesOnlyTheFilterAndMarksTheRestart) {
  struct Case {
    std::vector<std::string> before, after;
    bool dropped;
  };
  for (const Case& tc : std::vector<Case>{
           {{"usbip2_filter"}, {}, true},
           {{"a", "USBIP2_FILTER", "b"}, {"a", "b"}, true},
           {{"usbip2_filter", "a", "Usbip2_Filter"}, {"a"}, true},
           {{"a", "b"}, {"a", "b"}, false},
           {{}, {}, false},
       }) {
    FakeFilterHost host;
    host.classList = tc.before;
    auto [dropped, err] = dropClassFilter(host);
    EXPECT_FALSE(err);
    EXPECT_EQ(dropped, tc.dropped);
    EXPECT_EQ(host.classList, tc.after);
    // The reboot mark is set once per drop, even when two spellings of the filter are removed
    // together, and not at all when the list had none.
    EXPECT_EQ(std::ranges::count(host.calls, "markReboot"), tc.dropped ? 1 : 0);
  }
  // When the list cannot be written, nothing was dropped, so no reboot may be asked for.
  FakeFilterHost refused;
  refused.classList = {"usbip2_filter"};
  refused.failing = "setClassFilters";
  auto [dropped, err] = dropClassFilter(refused);
  EXPECT_FALSE(dropped);
  EXPECT_EQ(err.message(), "setClassFilters failed");
  EXPECT_EQ(std::ranges::count(refused.calls, "markReboot"), 0);
}

TEST(WithFilterLast, KeepsOneFilterEntryAtTheEnd) {
  // Spellings in other case and empty strings are removed and the remaining order is kept, then
  // one lower-case entry is appended.
  EXPECT_EQ(withFilterLast({"USBIP2_FILTER", "", "a", "usbip2_filter"}), (std::vector<std::string>{"a", "usbip2_filter"}));
  EXPECT_EQ(withFilterLast({}), (std::vector<std::string>{"usbip2_filter"}));
}

}  // namespace
}  // namespace dorv::agent
