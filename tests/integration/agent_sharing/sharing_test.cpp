// The sharing subsystem on a simulated computer (flash drive 1-3, keyboard 1-4, loopback device
// 1-5), connected to a scripted control server, with the agent's clock in the test's hands.

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "agent/control/agent.h"
#include "agent/sharing/sharing.h"
#include "base/clock.h"
#include "proto/catalogue.h"
#include "proto/codec.h"
#include "support/background_run.h"
#include "support/device_tree_fixture.h"
#include "support/log_capture.h"
#include "support/manual_time.h"
#include "support/run_task.h"
#include "support/ws_test_server.h"

namespace dorv::agent {
namespace {

using dorv::testing::advanceWhenWaiting;
using dorv::testing::eventually;
using dorv::testing::kFlash;
using dorv::testing::kKeyboard;
using dorv::testing::LogCapture;
using dorv::testing::runTask;
using dorv::testing::WsTestServer;
using namespace std::chrono_literals;

constexpr auto kPass = 3s;
const std::string kFlashPort = "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(3)";
const std::string kKeyboardPort = "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(4)";
const std::string kWebcam = "USB\\VID_046D&PID_0825\\CAM1";
const std::string kWordHolds =
    "The application \\Device\\HarddiskVolume3\\Program Files\\Microsoft Office\\WINWORD.EXE with "
    "process id 4242 stopped the removal or ejection for the device USB\\VID_0781&PID_5567\\4C530001.";

std::string welcome(bool lenient, std::vector<std::string> allow = {}) {
  return nlohmann::json{{"type", "welcome"}, {"roles", true}, {"lenient", lenient}, {"allow", allow}}.dump();
}

// `field` is the JSON key that names the target: "busid" for device orders, "body" for port
// orders. The "special" key is left out when false, not sent as false.
std::string order(std::string_view type, const std::string& field, const std::string& value,
                  bool special = false) {
  nlohmann::json m{{"type", type}, {field, value}};
  if (special) m["special"] = true;
  return m.dump();
}

// A missing attribute and an empty one both give "", so comparing with "" doesn't show that the
// attribute was logged. An attribute of another type makes std::get throw.
std::string text(const log::Record& r, std::string_view key) {
  auto value = LogCapture::attr(r, key);
  return value ? std::get<std::string>(*value) : "";
}

class SharingLoop : public ::testing::Test {
 protected:
  // Sharing is added before the agent runs, so it takes part from the first connection on. The
  // lambda holds its own reference to the agent, which keeps it alive for as long as the run needs
  // it.
  void start(asio::any_io_executor ex, WsTestServer& server) {
    agent = Agent::New(ex, {.Server = server.baseUrl(), .Token = "t"});
    sharing = std::make_shared<Sharing>(*agent, Shares::load(pc.root() + "/shares.json"), volumes());
    agent->add(sharing);
    run.start(ex, [a = agent](Context ctx) { return a->Run(ctx); });
  }

  // The flash drive's volume is held by Word while `busy` is set.
  tools::HostVolumes volumes() {
    // `busy` is read at each call, so a test can close or open the files between two passes. An
    // empty Error means that the volume is free.
    return {.freeHostVolumes =
                [this](Context, std::string) -> Task<Error> {
                  co_return busy ? Error::withCause("HOST_VOLUME_BUSY: a program on this computer "
                                                    "has files open on the device (E:)",
                                                    tools::kHostVolumeBusy)
                                 : Error();
                },
            .vetoHolders = [](Context) -> Task<std::string> { co_return kWordHolds; }};
  }

  // The connection's first pass has run once the loop waits for the next.
  Task<bool> passDone() {
    // The clock moves only when the test moves it, so a timer at now + 3 s means that the pass is
    // over and the loop has gone back to waiting.
    std::function<bool()> waiting = [this] { return clock->pendingAt(clock->now() + kPass); };
    co_return co_await eventually(waiting);
  }
  // Takes the passes one by one: it moves the clock 3 s, then waits for that pass to end before
  // moving on, so passes(5) is five full passes over 15 s. False means that a wait failed, and the
  // caller must stop there.
  Task<bool> passes(int n) {
    for (int i = 0; i < n; ++i) {
      if (!co_await advanceWhenWaiting(*clock, kPass)) co_return false;
      if (!co_await passDone()) co_return false;
    }
    co_return true;
  }

  // Reads everything the server has received since it was made, so the count runs on across
  // reconnects. Texts that don't decode are skipped.
  std::vector<std::vector<proto::Device>> inventories(const WsTestServer& server) const {
    std::vector<std::vector<proto::Device>> out;
    for (const auto& t : server.texts) {
      auto m = proto::decode(t);
      if (m && m->Type == proto::type::kInventory) out.push_back(m->Devices);
    }
    return out;
  }
  // A bus id that isn't in the list gives a default Device, so an empty Policy alone doesn't show
  // that the device was listed.
  static proto::Device find(const std::vector<proto::Device>& list, const std::string& busid) {
    for (const auto& d : list) {
      if (d.BusID == busid) return d;
    }
    return {};
  }
  // Inventories go out only on a change, so the last one is still the server's present view even
  // if several passes have gone by since.
  proto::Device lastSeen(const WsTestServer& server, const std::string& busid) const {
    auto all = inventories(server);
    return all.empty() ? proto::Device{} : find(all.back(), busid);
  }
  // Asks the simulated usbipd's own state, not the agent's store; the two can differ, as when an
  // unshare is pending or an unbind has failed. `id` is the instance id, not the bus id.
  bool boundNow(const std::string& id) {
    return !pc.state("devtree.json")["nodes"][id]["usbipd"]["persisted_guid"].is_null();
  }

  // A webcam: unknown while it settles, then a special device a person may share by hand
  // where the account's policy is lenient.
  void shareWebcamByHand(bool lenient) {
    runTask([&](auto ex) -> Task<void> {
      dorv::testing::Node cam{kWebcam, "Camera", {"USB\\Class_0E&SubClass_01&Prot_00", "USB\\Class_0E"}, {}};
      // Puts the camera on bus id 1-6, which no other device has, with no binding yet: boundNow
      // reads a null persisted_guid as unbound.
      cam.extra["usbipd"] = {{"busid", "1-6"}, {"description", "USB Camera"}, {"persisted_guid", nullptr},
                             {"client", nullptr}};
      dorv::testing::plug(pc, cam);
      WsTestServer server(ex);
      server.greet = [&](int) { return std::vector<std::string>{welcome(lenient)}; };
      start(ex, server);
      CO_ASSERT_TRUE(co_await passDone());
      EXPECT_EQ(lastSeen(server, "1-6").Policy, "POLICY_UNKNOWN");
      // 15 s of the test's clock, by which time the settling must be over. The first pass, checked
      // above, still reports POLICY_UNKNOWN.
      CO_ASSERT_TRUE(co_await passes(5));
      proto::Device settled = lastSeen(server, "1-6");
      EXPECT_EQ(settled.Policy, "DENY_SPECIAL");
      EXPECT_TRUE(settled.Special);

      server.sendText(order(proto::type::kDeviceShare, "busid", "1-6", /*special=*/true));
      std::string said = lenient ? "special device shared by hand"
                                 : "share refused: special devices are locked by the strict policy";
      // The log record shows that the order has been handled. Under the strict policy the store
      // never changes, so the wait on the store below would be true at once and prove nothing by
      // itself.
      CO_ASSERT_TRUE(co_await eventually([&] { return !logs->withMessage(said).empty(); }));
      CO_ASSERT_TRUE(co_await eventually([&] { return sharing->store().has(kWebcam) == lenient; }));
      CO_ASSERT_TRUE(co_await passes(1));
      proto::Device after = lastSeen(server, "1-6");
      EXPECT_EQ(after.Bound, lenient);
      EXPECT_EQ(boundNow(kWebcam), lenient);
      // The verdict moves from one field to the other. Lenient: Policy is "" and Lenient is
      // "DENY_SPECIAL". Strict: Policy stays "DENY_SPECIAL" and Lenient is "".
      EXPECT_EQ(after.Policy, lenient ? "" : "DENY_SPECIAL");
      EXPECT_EQ(after.Lenient, lenient ? "DENY_SPECIAL" : "");
      EXPECT_EQ(sharing->store().consented(kWebcam), lenient);

      if (lenient) {
        // Unsharing withdraws the consent: the device is special again.
        server.sendText(order(proto::type::kDeviceUnshare, "busid", "1-6"));
        // The consent is checked right after this wait, with no wait of its own, so it has to be
        // gone from the store by the time usbipd shows the device as unbound.
        CO_ASSERT_TRUE(co_await eventually([&] { return !boundNow(kWebcam); }));
        EXPECT_FALSE(sharing->store().consented(kWebcam));
        CO_ASSERT_TRUE(co_await passes(1));
        EXPECT_EQ(lastSeen(server, "1-6").Policy, "DENY_SPECIAL");
      }
      // The agent stops before the server does. In the other order it would see a lost connection
      // and begin to reconnect.
      CO_ASSERT_TRUE(co_await run.stop());
      server.stop();
    });
  }

  // Members are destroyed in reverse order: the run goes first, then the agent, and the clock and
  // the simulated computer outlive both. Keep `pc` at the top and `run` at the end.
  dorv::testing::SimWorld pc;
  timing::ScopedManualClock clock;
  dorv::testing::ScopedLogCapture logs;
  std::atomic<bool> busy{false};
  std::shared_ptr<Agent> agent;
  std::shared_ptr<Sharing> sharing;
  dorv::testing::BackgroundRun run;
};

TEST_F(SharingLoop, SendsTheInventoryOnlyWhenItChangesAndOncePerConnection) {
  runTask([&](auto ex) -> Task<void> {
    WsTestServer server(ex);
    start(ex, server);
    CO_ASSERT_TRUE(co_await passDone());
    auto sent = inventories(server);
    // The first pass sends one inventory, and it lists all three devices, the denied ones too.
    CO_ASSERT_EQ(sent.size(), 1u);
    CO_ASSERT_EQ(sent[0].size(), 3u);
    proto::Device flash = find(sent[0], "1-3");
    EXPECT_EQ(flash.Policy, "");
    EXPECT_EQ(flash.Media, "Removable Media");
    EXPECT_EQ(flash.SizeGB, 15);
    EXPECT_EQ(flash.Port, kFlashPort);
    EXPECT_TRUE(flash.Serial);
    EXPECT_EQ(find(sent[0], "1-4").Policy, "DENY_CLASS_KEYBOARD");
    // The vendor-class loopback device is special: unknown while it settles.
    EXPECT_EQ(find(sent[0], "1-5").Policy, "POLICY_UNKNOWN");

    CO_ASSERT_TRUE(co_await passes(5));
    sent = inventories(server);
    // The second inventory comes from the loopback device's verdict, which changed from
    // POLICY_UNKNOWN to DENY_SPECIAL. The other passes among these five found nothing new and sent
    // nothing.
    CO_ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(find(sent[1], "1-5").Policy, "DENY_SPECIAL");
    CO_ASSERT_TRUE(co_await passes(4));
    EXPECT_EQ(inventories(server).size(), 2u) << "nothing changed";
    EXPECT_EQ(sharing->deviceCount(), 3);
    // The keyboard is denied by its class and the loopback device as special; the flash drive is
    // the one that may be shared.
    EXPECT_EQ(sharing->deniedCount(), 2);

    // A new connection starts with an empty memory: the inventory goes out again, once.
    server.drop();
    // The agent waits 1 s before it reconnects. A pass timer left over from the old connection
    // would now be only 2 s ahead, so the passDone below can't take it for the new connection's
    // timer.
    CO_ASSERT_TRUE(co_await advanceWhenWaiting(*clock, 1s));
    CO_ASSERT_TRUE(co_await eventually([&] { return server.accepted == 2; }));
    CO_ASSERT_TRUE(co_await passDone());
    CO_ASSERT_TRUE(co_await passes(2));
    // The first pass of the new connection sent the third one; the two passes after it added none.
    EXPECT_EQ(inventories(server).size(), 3u);
    CO_ASSERT_TRUE(co_await run.stop());
    server.stop();
  });
}

TEST_F(SharingLoop, DeviceOnASharedPortIsBoundWithinOnePass) {
  runTask([&](auto ex) -> Task<void> {
    WsTestServer server(ex);
    start(ex, server);
    CO_ASSERT_TRUE(co_await passDone());
    // A port order names the port by its location path, not by a bus id. It doesn't need a device
    // to be plugged in there: the pass below finds the flash drive by its Port.
    server.sendText(order(proto::type::kPortShare, "body", kFlashPort));
    CO_ASSERT_TRUE(co_await eventually([&] { return !logs->withMessage("port sharing").empty(); }));
    // The hello that tells the server about the port.
    CO_ASSERT_TRUE(co_await eventually([&] {
      // Counts only hellos whose port list is exactly this one port, so the hello sent on
      // connecting, before the order, doesn't count. Exactly one may follow the order.
      auto hellos = std::count_if(server.texts.begin(), server.texts.end(), [](const auto& t) {
        auto m = proto::decode(t);
        return m && m->Type == proto::type::kHello && m->Info && m->Info->Ports == std::vector<std::string>{kFlashPort};
      });
      return hellos == 1;
    }));
    CO_ASSERT_TRUE(co_await passes(1));
    EXPECT_TRUE(boundNow(kFlash));
    auto shared = logs->withMessage("shared by port");
    CO_ASSERT_EQ(shared.size(), 1u);
    EXPECT_EQ(text(shared[0], "busid"), "1-3");
    EXPECT_EQ(text(shared[0], "port"), kFlashPort);
    // One more pass, so that the inventory looked at is newer than the bind whichever of the two
    // comes first within a pass.
    CO_ASSERT_TRUE(co_await passes(1));
    proto::Device flash = lastSeen(server, "1-3");
    EXPECT_TRUE(flash.Bound);
    EXPECT_TRUE(flash.PortShared);

    // Unsharing the port unbinds what it covered.
    server.sendText(order(proto::type::kPortUnshare, "body", kFlashPort));
    CO_ASSERT_TRUE(co_await eventually([&] { return !boundNow(kFlash); }));
    EXPECT_FALSE(sharing->store().has(kFlash));
    CO_ASSERT_TRUE(co_await run.stop());
    server.stop();
  });
}

// Orders the agent must ignore or refuse: nothing is bound, and nothing is said back but the
// inventory.
TEST_F(SharingLoop, RefusedAndMalformedSharesChangeNothing) {
  runTask([&](auto ex) -> Task<void> {
    WsTestServer server(ex);
    start(ex, server);
    CO_ASSERT_TRUE(co_await passDone());
    // The first two begin with the flash drive's real bus id, so a check of the beginning alone
    // would accept them. The others are empty, have a four-digit bus number, have a chain of seven
    // ports (3.1.2.3.4.5.6), or use an underscore for the hyphen.
    for (std::string busid : {"1-3;calc.exe", "1-3 ", "", "1234-1", "1-3.1.2.3.4.5.6", "1_3"}) {
      server.sendText(order(proto::type::kDeviceShare, "busid", busid));
    }
    server.sendText(order(proto::type::kDeviceShare, "busid", "1-4"));  // the keyboard
    CO_ASSERT_TRUE(co_await eventually([&] { return !logs->withMessage("share refused by local policy").empty(); }));
    auto refused = logs->withMessage("share refused by local policy");
    // One record, the keyboard's: the malformed bus ids were dropped before the policy was asked,
    // so they leave no refusal.
    EXPECT_EQ(refused.size(), 1u);
    EXPECT_EQ(text(refused[0], "reason"), "DENY_CLASS_KEYBOARD");
    // A valid order after the bad ones completes after them: they were dropped at once.
    server.sendText(order(proto::type::kDeviceShare, "busid", "1-3"));
    CO_ASSERT_TRUE(co_await eventually([&] { return sharing->store().has(kFlash); }));
    EXPECT_TRUE(boundNow(kFlash));
    EXPECT_FALSE(boundNow(kKeyboard));
    EXPECT_FALSE(sharing->store().has(kKeyboard));
    EXPECT_TRUE(logs->withMessage("bind").empty());
    for (const auto& t : server.texts) {
      auto m = proto::decode(t);
      CO_ASSERT_TRUE(m);
      EXPECT_TRUE(m->Type == proto::type::kHello || m->Type == proto::type::kInventory) << t;
    }
    CO_ASSERT_TRUE(co_await run.stop());
    server.stop();
  });
}

TEST_F(SharingLoop, SpecialDeviceIsSharedByHandUnderALenientPolicy) { shareWebcamByHand(true); }

TEST_F(SharingLoop, SpecialDeviceStaysUnsharedUnderAStrictPolicy) { shareWebcamByHand(false); }

TEST_F(SharingLoop, UnshareBlockedByOpenFilesCompletesOnceTheyClose) {
  runTask([&](auto ex) -> Task<void> {
    WsTestServer server(ex);
    start(ex, server);
    CO_ASSERT_TRUE(co_await passDone());
    server.sendText(order(proto::type::kDeviceShare, "busid", "1-3"));
    CO_ASSERT_TRUE(co_await eventually([&] { return sharing->store().has(kFlash); }));

    busy = true;
    server.sendText(order(proto::type::kDeviceUnshare, "busid", "1-3"));
    // The order isn't lost when the volume is busy: the store keeps it as pending, with the
    // reason, and later passes try it again.
    CO_ASSERT_TRUE(co_await eventually([&] { return sharing->store().pending(kFlash).has_value(); }));
    // Joins the code from the start of the freeHostVolumes error with the program name taken from
    // the vetoHolders sentence.
    EXPECT_EQ(sharing->store().pending(kFlash), "HOST_VOLUME_BUSY: WINWORD.EXE");
    CO_ASSERT_TRUE(co_await passes(1));
    // Still bound in usbipd, but no longer shown as shared: the unshare is pending.
    proto::Device waiting = lastSeen(server, "1-3");
    EXPECT_FALSE(waiting.Bound);
    EXPECT_EQ(waiting.Unsharing, "HOST_VOLUME_BUSY: WINWORD.EXE");
    // With the pass before, this makes 15 s. A retry is due every 10 s, so at least one has run
    // and failed by now, which gives the single log record below its meaning.
    CO_ASSERT_TRUE(co_await passes(4));
    EXPECT_TRUE(boundNow(kFlash));
    // Said once, not at every retry.
    EXPECT_EQ(logs->withMessage("unshare: not unbound, tried again when the volume is free").size(), 1u);

    busy = false;
    // Four passes are 12 s, longer than the 10 s between retries, so one falls due here wherever
    // the last one was.
    CO_ASSERT_TRUE(co_await passes(4));  // a retry is due every 10 s
    EXPECT_FALSE(boundNow(kFlash));
    EXPECT_EQ(logs->withMessage("unshare: done, the volume is free now").size(), 1u);
    EXPECT_FALSE(sharing->store().pending(kFlash).has_value());
    CO_ASSERT_TRUE(co_await passes(1));
    proto::Device done = lastSeen(server, "1-3");
    EXPECT_FALSE(done.Bound);
    // Bound is false both while the unshare is pending and after it is done; only the empty
    // Unsharing tells the two apart.
    EXPECT_EQ(done.Unsharing, "");
    CO_ASSERT_TRUE(co_await run.stop());
    server.stop();
  });
}

// The keyboard is shareable only while its model is on the account's allow list.
TEST_F(SharingLoop, DeviceRefusedAfterAWelcomeIsUnboundOncePerConnection) {
  runTask([&](auto ex) -> Task<void> {
    WsTestServer server(ex);
    // The first connection's "welcome" allows the model; later ones do not.
    server.greet = [](int connection) {
      // The allow list names models as vendor:product in lower-case hex: "413c:2113" is the
      // keyboard, whose instance id has VID_413C&PID_2113.
      return std::vector<std::string>{connection == 1 ? welcome(false, {"413c:2113"}) : welcome(false)};
    };
    start(ex, server);
    CO_ASSERT_TRUE(co_await passDone());
    // An extra pass, in case the first one ran before the welcome and its allow list were handled.
    CO_ASSERT_TRUE(co_await passes(1));
    EXPECT_EQ(lastSeen(server, "1-4").Policy, "");
    server.sendText(order(proto::type::kDeviceShare, "busid", "1-4"));
    CO_ASSERT_TRUE(co_await eventually([&] { return sharing->store().has(kKeyboard); }));

    // usbipd refuses the unbind: the policy unshare is tried once on this connection.
    pc.editState("faults.json", [](auto& f) {
      f["usbipd unbind 1-4"] = {{"exit", 1}, {"out", "usbipd: error: Access denied.\n"}};
    });
    // A second welcome on the same connection replaces the allow list with an empty one, so the
    // keyboard, bound by now, is denied by its class again.
    server.sendText(welcome(false));
    // Three passes see the refused device, yet one failure is logged: after the first failed try
    // the loop leaves it alone until the next connection.
    CO_ASSERT_TRUE(co_await passes(3));
    auto failed = logs->withMessage("policy unshare");
    CO_ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(text(failed[0], "reason"), "DENY_CLASS_KEYBOARD");
    EXPECT_TRUE(boundNow(kKeyboard));

    // On the next connection it is tried again, and succeeds; the device stays in the store.
    pc.setState("faults.json", nlohmann::json::object());
    // The fault is cleared before the drop, because the new connection makes only one try and it
    // has to meet a working usbipd.
    server.drop();
    CO_ASSERT_TRUE(co_await advanceWhenWaiting(*clock, 1s));
    // No further move of the clock is needed: the first pass of the new connection does the
    // unbind.
    CO_ASSERT_TRUE(co_await eventually([&] { return !logs->withMessage("unshared: the policy refuses it now").empty(); }));
    EXPECT_FALSE(boundNow(kKeyboard));
    EXPECT_TRUE(sharing->store().has(kKeyboard));
    CO_ASSERT_TRUE(co_await run.stop());
    server.stop();
  });
}

// The allow list changes while the policy of a newly plugged device is worked out: every other
// device loses its verdict for that pass and must show as unknown, never as shareable, or a
// shared port would bind the keyboard. A device without an instance id is never judged at all.
TEST_F(SharingLoop, ADeviceWithoutAVerdictIsNeverShareable) {
  runTask([&](auto ex) -> Task<void> {
    WsTestServer server(ex);
    server.greet = [](int) { return std::vector<std::string>{welcome(false)}; };
    start(ex, server);
    CO_ASSERT_TRUE(co_await passDone());
    EXPECT_EQ(lastSeen(server, "1-4").Policy, "DENY_CLASS_KEYBOARD");
    // Only its verdict keeps the keyboard on a shared port from being bound.
    server.sendText(order(proto::type::kPortShare, "body", kKeyboardPort));
    CO_ASSERT_TRUE(co_await eventually([&] { return !logs->withMessage("port sharing").empty(); }));

    // A new stick: its disk query waits until the allow list has changed.
    pc.editState("faults.json", [](auto& f) { f["powershell"] = {{"hold_until", "go.json"}, {"exit", 1}, {"times", 1}}; });
    dorv::testing::Node stick{"USB\\VID_0951&PID_1666\\STICK2", "USB", {"USB\\Class_08&SubClass_06&Prot_50", "USB\\Class_08"},
                              {{"USBSTOR\\DISK&VEN_KINGSTON&PROD_DT\\STICK2&0", "DiskDrive", {}, {}}}};
    stick.extra["usbipd"] = {{"busid", "1-7"}, {"description", "Mass Storage"}, {"persisted_guid", nullptr}, {"client", nullptr}};
    dorv::testing::plug(pc, stick);
    CO_ASSERT_TRUE(co_await advanceWhenWaiting(*clock, kPass));
    CO_ASSERT_TRUE(co_await eventually([&] { return !pc.state("faults.json").contains("powershell"); }));
    server.sendText(welcome(false, {"1234:5678"}));
    CO_ASSERT_TRUE(co_await eventually([&] { return agent->settings().allow == std::vector<std::string>{"1234:5678"}; }));
    pc.setState("go.json", nlohmann::json::object());
    CO_ASSERT_TRUE(co_await passDone());
    EXPECT_EQ(lastSeen(server, "1-4").Policy, "POLICY_UNKNOWN");
    EXPECT_EQ(lastSeen(server, "1-7").Policy, "POLICY_UNKNOWN");
    CO_ASSERT_TRUE(co_await passes(1));
    EXPECT_EQ(lastSeen(server, "1-4").Policy, "DENY_CLASS_KEYBOARD");
    EXPECT_EQ(lastSeen(server, "1-7").Policy, "");
    EXPECT_FALSE(boundNow(kKeyboard));
    EXPECT_TRUE(logs->withMessage("shared by port").empty());

    // usbipd lists a device with no instance id.
    const nlohmann::json odd = {{"Devices", {{{"BusId", "1-9"}, {"Description", "Odd"}, {"InstanceId", ""},
                                              {"PersistedGuid", nullptr}, {"ClientIPAddress", nullptr}}}}};
    pc.editState("faults.json", [&](auto& f) { f["usbipd state"] = {{"exit", 0}, {"out", odd.dump()}}; });
    CO_ASSERT_TRUE(co_await passes(1));
    EXPECT_EQ(lastSeen(server, "1-9").Policy, "POLICY_UNKNOWN");
    CO_ASSERT_TRUE(co_await run.stop());
    server.stop();
  });
}

// The user's last word holds: an unshare that arrives while the share's bind is still under way
// is carried out after it, and the device ends unshared.
TEST_F(SharingLoop, AnUnshareDuringTheSharesBindWins) {
  runTask([&](auto ex) -> Task<void> {
    WsTestServer server(ex);
    start(ex, server);
    CO_ASSERT_TRUE(co_await passDone());
    // The bind waits for the test; the unbind only tells when it starts.
    pc.editState("faults.json", [](auto& f) {
      f["usbipd bind 1-3"] = {{"hold_until", "go.json"}, {"run", true}, {"times", 1}};
      f["usbipd unbind 1-3"] = {{"run", true}, {"times", 1}};
    });
    server.sendText(order(proto::type::kDeviceShare, "busid", "1-3"));
    CO_ASSERT_TRUE(co_await eventually([&] { return !pc.state("faults.json").contains("usbipd bind 1-3"); }));
    server.sendText(order(proto::type::kDeviceUnshare, "busid", "1-3"));
    std::function<bool()> unbinding = [&] { return !pc.state("faults.json").contains("usbipd unbind 1-3"); };
    const bool early = co_await eventually(unbinding, std::chrono::milliseconds(500));
    EXPECT_FALSE(early) << "the unshare did not wait for the share before it";
    pc.setState("go.json", nlohmann::json::object());
    CO_ASSERT_TRUE(co_await eventually(unbinding));
    CO_ASSERT_TRUE(co_await eventually([&] { return !sharing->store().has(kFlash) && !boundNow(kFlash); }));
    CO_ASSERT_TRUE(co_await passes(1));
    EXPECT_FALSE(lastSeen(server, "1-3").Bound);
    EXPECT_FALSE(sharing->store().has(kFlash));
    EXPECT_FALSE(boundNow(kFlash));
    CO_ASSERT_TRUE(co_await run.stop());
    server.stop();
  });
}

}  // namespace
}  // namespace dorv::agent
