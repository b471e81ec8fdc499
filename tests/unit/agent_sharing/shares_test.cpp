/*
 * Checks the store that decides which USB devices this agent shares, through its answers in memory
 * and the exact text of its file. A test loads Shares from the fixture's file, changes it, and
 * passes device lists to filter(), which rewrites the entries in place and returns the devices
 * that should now be bound. Loading the file a second time shows what survives a restart. Whether
 * a file existed at load matters throughout: without one, the store first adopts the bindings it
 * finds.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "fixture.h"

namespace dorv::agent {
namespace {

using testing::SharesFolder;

// Builds a device as an inventory would report it. An empty port means that no location path is
// known, and a non-empty policy is a code that keeps the device from being shared.
proto::Device device(std::string busid, std::string id, bool bound, std::string port = "",
                     std::string policy = "") {
  proto::Device d;
  d.BusID = std::move(busid);
  d.InstanceID = std::move(id);
  d.Bound = bound;
  d.Port = std::move(port);
  d.Policy = std::move(policy);
  return d;
}

// Keeps the order of the devices, so comparing the result checks the order as well as the members.
std::vector<std::string> idsOf(const std::vector<proto::Device>& devices) {
  std::vector<std::string> out;
  for (const auto& d : devices) out.push_back(d.InstanceID);
  return out;
}

// The tests pair this port with its neighbour USB(31), whose number begins with the same digit but
// which is a different port.
const std::string kHub = "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(3)";

// A port is covered when it equals the shared one or goes on from it with '#' or '.'. A plain
// prefix is not enough: "1-31" starts with "1-3" but goes on with a digit. An empty shared port
// covers nothing, not even an empty port.
TEST(PortCovers, ASharedPortCoversItselfAndWhatIsNestedBelowIt) {
  struct Case {
    std::string shared, port;
    bool covered;
  };
  const std::vector<Case> cases = {
      {kHub, kHub, true},
      {kHub, kHub + "#USB(1)", true},
      {kHub, kHub + ".2", true},
      {kHub, "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(31)", false},
      {kHub, "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(", false},
      {"1-3", "1-3.2", true},
      {"1-3", "1-31", false},
      {"", "1-3", false},
      {"", "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(portCovers(c.shared, c.port), c.covered) << c.shared << " / " << c.port;
}

TEST_F(SharesFolder, TheFileKeepsItsKeyOrderAndWritesEmptyListsAsNull) {
  auto shares = Shares::load(file());
  // In these literals "\\" is one backslash, while in the raw strings both characters stand in the
  // file, as JSON escapes a backslash.
  shares->set("USB\\A\\1", true);
  EXPECT_EQ(saved(), R"({"devices":["USB\\A\\1"],"ports":null})");

  // The device is taken out first, because a pending unshare is not kept for a device that is
  // still shared.
  shares->set("USB\\A\\1", false);
  shares->pendUnshare("USB\\A\\1", "UNBIND_FAILED");
  shares->pendUnshare("USB\\0\\0", "HOST_VOLUME_BUSY: WINWORD.EXE");
  shares->consent("USB\\S\\1", true);
  ASSERT_TRUE(shares->setPort(kHub, true));
  // The pending unshares come out sorted by id, not in the order they were added. "unsharing" and
  // "special" are left out of the file while empty, whereas "devices" and "ports" stay as null.
  EXPECT_EQ(
      saved(),
      R"({"devices":null,"ports":[")" + kHub +
          R"("],"unsharing":{"USB\\0\\0":"HOST_VOLUME_BUSY: WINWORD.EXE","USB\\A\\1":"UNBIND_FAILED"},)"
          R"("special":["USB\\S\\1"]})");

  // What was saved is what a new start reads.
  auto again = Shares::load(file());
  EXPECT_FALSE(again->needsAdopt());
  EXPECT_EQ(again->ports(), std::vector<std::string>{kHub});
  EXPECT_EQ(again->pending("USB\\A\\1"), "UNBIND_FAILED");
  EXPECT_TRUE(again->consented("USB\\S\\1"));
  EXPECT_FALSE(again->has("USB\\A\\1"));
}

TEST_F(SharesFolder, WithoutAFileTheFirstInventoryAdoptsTheBindingsOnce) {
  auto shares = Shares::load(file());
  // Adoption is still open after the load; the first filter() call uses it up.
  EXPECT_TRUE(shares->needsAdopt());
  // usbipd remembers an unplugged device as bound.
  shares->adoptPersisted({"USB\\GONE\\1", "USB\\PLUGGED\\1"});
  std::vector<proto::Device> devices = {device("1-3", "USB\\PLUGGED\\1", true),
                                        device("1-4", "USB\\REFUSED\\1", true, "", "HAZARD"),
                                        device("1-5", "USB\\FREE\\1", false)};
  EXPECT_TRUE(shares->filter(devices, {}).empty()) << "adopted devices are bound already";
  EXPECT_FALSE(shares->needsAdopt());
  // The unplugged device is saved although the inventory lacks it, and the plugged one, known from
  // both sources, is saved once.
  EXPECT_EQ(saved(), R"({"devices":["USB\\GONE\\1","USB\\PLUGGED\\1"],"ports":null})");
  EXPECT_TRUE(devices[0].Bound);
  EXPECT_FALSE(devices[1].Bound) << "a device with a policy code is not adopted";

  // Adoption happens once: a binding made later by someone else is not ours.
  devices[2].Bound = true;
  shares->filter(devices, {});
  EXPECT_FALSE(devices[2].Bound);
  EXPECT_FALSE(shares->has("USB\\FREE\\1"));
}

// A damaged file must not look like a first start. If it did, filter() would adopt the bound
// device below and report it as shared.
TEST_F(SharesFolder, ABrokenFileCountsNothingAsSharedAndAdoptsNothing) {
  struct Case {
    std::string name, bytes, warning;
  };
  const std::vector<Case> cases = {
      {"cut off", R"({"devices":["USB\\A\\1","USB\\B)",
       "shares: torn file, nothing counts as shared until shared again"},
      {"wrong type", R"({"devices":"USB\\A\\1","ports":null})",
       "shares: torn file, nothing counts as shared until shared again"},
      {"empty", "", "shares: torn file, nothing counts as shared until shared again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.bytes);
    auto shares = Shares::load(file());
    ASSERT_TRUE(warned(c.warning));
    // The same message is logged in each case, so the newest record is taken; its byte count (31,
    // 36 and 0 for the three cases) ties it to this one.
    auto record = logs->withMessage(c.warning).back();
    EXPECT_EQ(std::get<uint64_t>(*dorv::testing::LogCapture::attr(record, "bytes")),
              c.bytes.size());
    EXPECT_FALSE(shares->needsAdopt());
    // The torn bytes may still name this device, but nothing is salvaged from them, so the binding
    // is not reported as ours.
    std::vector<proto::Device> devices = {device("1-3", "USB\\A\\1", true)};
    shares->filter(devices, {});
    EXPECT_FALSE(devices[0].Bound);
    EXPECT_EQ(saved(), c.bytes) << "an unchanged inventory writes nothing";
    // The next change writes a whole file.
    shares->set("USB\\C\\1", true);
    EXPECT_EQ(saved(), R"({"devices":["USB\\C\\1"],"ports":null})");
  }
}

TEST_F(SharesFolder, AnUnreadableFileCountsNothingAsShared) {
  // A directory in place of the file makes the load fail in another way than a missing file, so
  // nothing is adopted, and it makes the later save fail too.
  std::filesystem::create_directories(dir / "shares.json");
  auto shares = Shares::load(file());
  EXPECT_TRUE(warned("shares: unreadable, nothing counts as shared"));
  EXPECT_FALSE(shares->needsAdopt());
  shares->set("USB\\A\\1", true);
  EXPECT_TRUE(warned("shares: not saved"));
  EXPECT_TRUE(shares->has("USB\\A\\1")) << "memory stays authoritative";
}

// setPort returns whether the list changed, so a refused name and a request with no effect both
// give false. Names may have up to 200 characters.
TEST_F(SharesFolder, SetPortRefusesBadNamesAndA65thPortWithoutWriting) {
  auto shares = Shares::load(file());
  struct Case {
    std::string port;
    bool on, changed;
  };
  const std::vector<Case> refused = {
      {std::string(201, 'A'), true, false},
      {"USB(3);rm", true, false},
      {"", true, false},
      {kHub, false, false},  // not shared: nothing to remove
  };
  for (const auto& c : refused) EXPECT_EQ(shares->setPort(c.port, c.on), c.changed) << c.port;
  EXPECT_EQ(saved(), "<none>");

  EXPECT_TRUE(shares->setPort(std::string(200, 'A'), true));
  EXPECT_FALSE(shares->setPort(std::string(200, 'A'), true)) << "already shared";
  // With the 200-character name already in, ports 1-1 to 1-63 make 64, the most the store takes.
  for (int i = 1; i < 64; ++i) ASSERT_TRUE(shares->setPort("1-" + std::to_string(i), true)) << i;
  std::string full = saved();
  EXPECT_FALSE(shares->setPort("1-99", true));
  EXPECT_EQ(saved(), full);
  // Removing one port frees a place, so the name refused just before is now accepted.
  EXPECT_TRUE(shares->setPort("1-1", false));
  EXPECT_TRUE(shares->setPort("1-99", true));
}

// Follows one device through the port rule. Two things hold filter() back from returning it: a
// claimed try, cleared by a port change, and the user's unshare, cleared here when the device is
// missing from an inventory.
TEST_F(SharesFolder, APortSharesWhatIsOnItOnceAndTheUsersUnshareHoldsUntilThePortsChange) {
  auto shares = Shares::load(file());
  ASSERT_TRUE(shares->setPort(kHub, true));
  std::vector<proto::Device> devices = {
      device("1-3", "USB\\ON\\1", false, kHub + "#USB(1)"),
      device("1-5", "USB\\OFF\\1", false, "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(31)")};
  // filter() marks the devices on a shared port and proposes the unbound ones, but does not record
  // a try itself; claim() does that.
  auto toBind = shares->filter(devices, {});
  EXPECT_EQ(idsOf(toBind), std::vector<std::string>{"USB\\ON\\1"});
  EXPECT_TRUE(devices[0].PortShared);
  EXPECT_FALSE(devices[1].PortShared);

  // The bind failed: not tried again on the next passes.
  EXPECT_TRUE(shares->claim("USB\\ON\\1"));
  EXPECT_FALSE(shares->claim("USB\\ON\\1"));
  EXPECT_TRUE(shares->filter(devices, {}).empty());

  // Sharing another port clears the tries.
  ASSERT_TRUE(shares->setPort("2-1", true));
  EXPECT_EQ(idsOf(shares->filter(devices, {})), std::vector<std::string>{"USB\\ON\\1"});

  // Bound on the shared port: taken as ours.
  devices[0].Bound = true;
  EXPECT_TRUE(shares->filter(devices, {}).empty());
  EXPECT_TRUE(devices[0].Bound);
  EXPECT_TRUE(shares->has("USB\\ON\\1"));

  // The user unshares it: the port rule leaves it alone...
  shares->set("USB\\ON\\1", false);
  devices[0].Bound = false;
  EXPECT_TRUE(shares->filter(devices, {}).empty());
  // ...until it leaves and comes back.
  std::vector<proto::Device> none;
  // An inventory without the device is how the store learns that it was unplugged.
  shares->filter(none, {});
  EXPECT_EQ(idsOf(shares->filter(devices, {})), std::vector<std::string>{"USB\\ON\\1"});
}

// Bound is reported only for a device that is really bound and is either in the store or being
// exported. A bind is asked for only when the device is in the store, unbound, not exported, has
// an instance id and carries no policy code.
TEST_F(SharesFolder, WhatIsReportedAsBound) {
  struct Case {
    std::string name;
    proto::Device d;
    bool inStore;
    std::set<std::string> exporting;
    bool reported, toBind;
  };
  const std::vector<Case> cases = {
      {"ours and bound", device("1-3", "USB\\A\\1", true), true, {}, true, false},
      {"bound by someone else", device("1-3", "USB\\A\\1", true), false, {}, false, false},
      {"someone else's, but exported",
       device("1-3", "USB\\A\\1", true),
       false,
       {"1-3"},
       true,
       false},
      {"ours, not bound: bind it", device("1-3", "USB\\A\\1", false), true, {}, false, true},
      {"ours, not bound, exported", device("1-3", "USB\\A\\1", false), true, {"1-3"}, false, false},
      {"ours with a policy code",
       device("1-3", "USB\\A\\1", false, "", "HAZARD"),
       true,
       {},
       false,
       false},
      {"no instance id", device("1-3", "", false), true, {}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the id saved by one case would still be in the store for the next, and "bound
    // by someone else" would count as ours.
    std::filesystem::remove(file());
    auto shares = Shares::load(file());
    shares->set("USB\\OTHER\\1", true);  // ends adoption: the file exists
    shares = Shares::load(file());
    if (c.inStore) shares->set(c.d.InstanceID, true);
    std::vector<proto::Device> devices = {c.d};
    auto toBind = shares->filter(devices, c.exporting);
    EXPECT_EQ(devices[0].Bound, c.reported);
    EXPECT_EQ(toBind.size(), c.toBind ? 1u : 0u);
    EXPECT_EQ(devices[0].Port, "1-3") << "without a location path the bus id is the port";
  }
}

TEST_F(SharesFolder, APendingUnshareIsShownWhileBoundAndEndsWhenTheDeviceIsUnbound) {
  write(R"({"devices":null,"ports":null})");  // no adoption
  auto shares = Shares::load(file());
  shares->set("USB\\A\\1", true);
  shares->pendUnshare("USB\\A\\1", "UNBIND_FAILED");
  EXPECT_FALSE(shares->pending("USB\\A\\1")) << "a device still shared has no pending unshare";

  shares->set("USB\\A\\1", false);
  shares->pendUnshare("USB\\A\\1", "HOST_VOLUME_BUSY");
  EXPECT_EQ(shares->pending("USB\\A\\1"), "HOST_VOLUME_BUSY");
  // The device is no longer in the list of shared ones, yet its binding must still be recognised,
  // or nobody would finish removing it.
  EXPECT_TRUE(shares->ours({{"1-3", "USB\\A\\1", "{g}", ""}}).size() == 1)
      << "a pending unshare is ours to undo";

  std::vector<proto::Device> devices = {device("1-3", "USB\\A\\1", true)};
  shares->filter(devices, {});
  // The reason is shown in place of the shared state: the device is still bound in fact, but is
  // reported as not bound.
  EXPECT_EQ(devices[0].Unsharing, "HOST_VOLUME_BUSY");
  EXPECT_FALSE(devices[0].Bound);

  devices = {device("1-3", "USB\\A\\1", false)};
  // Seeing the device unbound is enough to drop the entry, and the file is rewritten by this pass.
  shares->filter(devices, {});
  EXPECT_EQ(devices[0].Unsharing, "");
  EXPECT_FALSE(shares->pending("USB\\A\\1")) << "unbound some other way: done";
  EXPECT_EQ(saved(), R"({"devices":null,"ports":null})");

  // Sharing again, or `unshared`, also ends it.
  shares->pendUnshare("USB\\A\\1", "UNBIND_FAILED");
  shares->set("USB\\A\\1", true);
  EXPECT_FALSE(shares->pending("USB\\A\\1"));
  shares->set("USB\\A\\1", false);
  shares->pendUnshare("USB\\A\\1", "UNBIND_FAILED");
  shares->unshared("USB\\A\\1");
  EXPECT_FALSE(shares->pending("USB\\A\\1"));
  EXPECT_EQ(saved(), R"({"devices":null,"ports":null})");
}

TEST_F(SharesFolder, ConsentIsKeptUntilTheDeviceIsUnshared) {
  auto shares = Shares::load(file());
  shares->consent("USB\\S\\1", true);
  EXPECT_TRUE(shares->consented("USB\\S\\1"));
  EXPECT_EQ(saved(), R"({"devices":null,"ports":null,"special":["USB\\S\\1"]})");
  // An empty id is ignored, so the file stays as it was.
  shares->consent("", true);
  EXPECT_EQ(saved(), R"({"devices":null,"ports":null,"special":["USB\\S\\1"]})");

  // Unsharing a special device that was never bound withdraws the consent, saved at once.
  shares->set("USB\\S\\1", false);
  EXPECT_FALSE(shares->consented("USB\\S\\1"));
  EXPECT_EQ(saved(), R"({"devices":null,"ports":null})");

  // Now with a device that really was shared: sharing keeps the consent, and unsharing withdraws
  // it along with the device.
  shares->consent("USB\\S\\1", true);
  shares->set("USB\\S\\1", true);
  shares->set("USB\\S\\1", false);
  EXPECT_FALSE(shares->consented("USB\\S\\1"));
  EXPECT_EQ(saved(), R"({"devices":null,"ports":null})");
  shares->consent("USB\\S\\1", true);
  shares->consent("USB\\S\\1", false);
  EXPECT_FALSE(shares->consented("USB\\S\\1"));
}

TEST_F(SharesFolder, OursAreTheBindingsInTheStoreOnASharedPortOrPending) {
  // The first four bindings each count for another reason or state: in the store, in the store but
  // unplugged and so without a bus id, on a shared port, and pending. The last is on the
  // neighbouring port USB(31).
  const std::vector<tools::Binding> bindings = {
      {"1-3", "USB\\MINE\\1", "{1}", "P#USB(1)"},
      {"", "USB\\MINE\\UNPLUGGED", "{2}", ""},
      {"1-4", "USB\\ONPORT\\1", "{3}", kHub + "#USB(2)"},
      {"1-5", "USB\\PENDING\\1", "{4}", "Q"},
      {"1-6", "USB\\OTHER\\1", "{5}", "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(31)"},
  };
  auto fresh = Shares::load(file());
  EXPECT_EQ(fresh->ours(bindings).size(), bindings.size())
      << "before the first file everything counts as ours";

  fresh->set("USB\\MINE\\1", true);
  fresh->set("USB\\MINE\\UNPLUGGED", true);
  ASSERT_TRUE(fresh->setPort(kHub, true));
  fresh->pendUnshare("USB\\PENDING\\1", "UNBIND_FAILED");
  // A fresh load, so that the answer rests on what was saved and not on what `fresh` still
  // remembers.
  auto shares = Shares::load(file());
  std::vector<std::string> ours;
  for (const auto& b : shares->ours(bindings)) ours.push_back(b.InstanceID);
  EXPECT_EQ(ours, (std::vector<std::string>{"USB\\MINE\\1", "USB\\MINE\\UNPLUGGED",
                                            "USB\\ONPORT\\1", "USB\\PENDING\\1"}));
}

// A write that the disk holds up keeps the writer waiting, never a reader (the I/O thread asks
// the store on every pass); a change made meanwhile is written after it, so the file ends with
// the latest state.
TEST_F(SharesFolder, AReaderNeverWaitsForADiskWrite) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> writes{0};
  // The hook stands in for the disk: the first write blocks until the test releases it, later ones
  // go straight through.
  auto shares = Shares::load(file(), [&](const std::string& path, std::string_view bytes) {
    if (++writes == 1) released.wait();
    return writeReadable(path, bytes);
  });
  // The loop after this waits until the first writer is inside its write, so the second change and
  // the reader meet a disk that is already held up.
  std::thread first([&] { shares->set("USB\\A", true); });
  while (writes == 0) std::this_thread::yield();
  std::thread second([&] { shares->set("USB\\B", true); });

  auto reading = std::async(std::launch::async, [&] {
    // USB\A must be visible although its write has not finished, so memory changes before the file
    // does. claim() is among the calls because it alters the store's state and still must not
    // wait.
    return shares->has("USB\\A") && shares->claim("USB\\C") && !shares->covers("1-3") &&
           !shares->pending("USB\\A") && !shares->consented("USB\\A") && shares->ports().empty();
  });
  // The outcome is only noted here. The release and the joins come before the checks, because a
  // blocked reader or writer could not end otherwise.
  const bool answered = reading.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
  release.set_value();
  first.join();
  second.join();
  EXPECT_TRUE(answered) << "a reader waited for the disk";
  EXPECT_TRUE(reading.get());
  EXPECT_EQ(saved(), R"({"devices":["USB\\A","USB\\B"],"ports":null})");
  // Two changes need at most two writes.
  EXPECT_LE(writes.load(), 2);
}

}  // namespace
}  // namespace dorv::agent
