// The tray program's windowing on the simulated host: named events, the tray, browser windows
// and the window calls, as recorded in state/gui.json.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "platform/sim/sim_gui_shell.h"
#include "support/sim_world.h"

namespace dorv::plat {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Checks the condition before each of up to 500 sleeps of 5 ms, so it gives up after about 2.5 s.
// The last call runs done again even after a success, so a condition must stay true once met and
// have no side effects.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(5ms);
  return done();
}

TEST(SimGuiShell, NamedEventBelongsToItsCreatorAndCoalescesSignals) {
  testing::SimWorld pc;
  GuiShell& gui = *pc.host().gui;
  auto first = gui.openEvent("Local\\DORV-tray-open");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_FALSE(first->existed);
  auto second = gui.openEvent("Local\\DORV-tray-open");
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->existed);

  // Two signals before the wait make one wake-up, as on an auto-reset event.
  ASSERT_FALSE(second->event->signal());
  // signal and wait return an Error, which converts to true when it holds a failure. ASSERT_FALSE
  // around such a call therefore means that it succeeded, whereas openEvent's result is true on
  // success.
  ASSERT_FALSE(second->event->signal());
  EXPECT_FALSE(first->event->wait(Context::background().withTimeout(2s)));
  EXPECT_TRUE(first->event->wait(Context::background().withTimeout(50ms)).is(kDeadlineExceeded));

  // The wait starts on its own thread so that it can already be blocked when the signal comes. The
  // 20 ms pause only makes that likely: if the thread is late, the pending signal still wakes it
  // and the test passes.
  auto waiter = std::async(std::launch::async, [&] { return first->event->wait(Context::background().withTimeout(2s)); });
  std::this_thread::sleep_for(20ms);
  ASSERT_FALSE(second->event->signal());
  EXPECT_FALSE(waiter.get());

  // The event goes with its creator; the next start creates it afresh, unsignalled.
  ASSERT_FALSE(second->event->signal());
  // The second handle is still held here, so the fresh event below shows that the name lives as
  // long as the creating handle, not as long as the last one.
  first->event.reset();
  auto third = gui.openEvent("Local\\DORV-tray-open");
  ASSERT_TRUE(third);
  EXPECT_FALSE(third->existed);
  EXPECT_TRUE(third->event->wait(Context::background().withTimeout(50ms)).is(kDeadlineExceeded));
}

TEST(SimGuiShell, TrayRecordsItsMenuRunsClicksAndClosesLikeTheHiddenWindow) {
  testing::SimWorld pc;
  GuiShell& gui = *pc.host().gui;
  auto tray = gui.createTray();
  ASSERT_TRUE(tray);
  // The click handlers raise these counters while the test thread polls them, hence the atomics.
  std::atomic<int> opened = 0, left = 0;
  std::shared_ptr<TrayItem> status, settings;
  auto pid = static_cast<uint32_t>(::getpid());
  // run() blocks until the tray is closed, so it needs a thread of its own. The lambdas capture
  // locals by reference, so the thread has to be joined before the test returns.
  std::thread loop([&] {
    Error e = (*tray)->run([&] {
      (*tray)->setIcon({"inactive", {}});
      (*tray)->setTooltip("Linkvane");
      (*tray)->onLeftClick([&] { ++left; });
      (*tray)->addItem("Open", "Computers and USB devices", [&] { ++opened; });
      status = (*tray)->addItem("Agent: checking", "", nullptr);
      status->disable();
      // Shares the opened counter with the first item, so a click delivered to the wrong index
      // would not show up as a separate count.
      settings = (*tray)->addItem("", "Open settings", [&] { ++opened; });
      settings->hide();
      (*tray)->addSeparator();
      (*tray)->addItem("Exit", "", [&] { (*tray)->quit(); });
    });
    EXPECT_FALSE(e);
  });
  ASSERT_TRUE(eventually([&] { return pc.state("gui.json")["trays"][std::to_string(pid)]["items"].size() == 5; }));
  status->setTitle("Agent: running");

  ASSERT_FALSE(sim::clickTray(pc.world(), pid, 0));
  ASSERT_FALSE(sim::clickTray(pc.world(), pid, sim::kTrayIcon));
  ASSERT_FALSE(sim::clickTray(pc.world(), pid, 3));  // the separator does nothing
  // The clicks are handled on the tray's thread, so their effects are polled for and not read at
  // once.
  EXPECT_TRUE(eventually([&] { return opened == 1 && left == 1; }));

  json t = pc.state("gui.json")["trays"][std::to_string(pid)];
  EXPECT_EQ(t["icon"], "inactive");
  EXPECT_EQ(t["tooltip"], "Linkvane");
  EXPECT_TRUE(t["running"]);
  // The title was changed from this thread after disable() ran on the tray's thread. The
  // comparison covers the whole object, so it also shows that a new title leaves the item
  // disabled.
  EXPECT_EQ(t["items"][1], json({{"title", "Agent: running"}, {"tooltip", ""}, {"visible", true}, {"enabled", false}}));
  EXPECT_EQ(t["items"][2]["visible"], false);
  EXPECT_EQ(t["items"][3], json({{"separator", true}}));

  // Another process closes the old tray through its hidden window.
  EXPECT_EQ(*gui.closeWindowsOf(pid, "OtherClass"), 0);
  EXPECT_EQ(*gui.closeWindowsOf(pid + 100000, "SystrayClass"), 0);
  // The result counts the windows closed, and both the process and the class must match. This
  // match makes run() return without an error, which lets the join below finish.
  EXPECT_EQ(*gui.closeWindowsOf(pid, "SystrayClass"), 1);
  loop.join();
  EXPECT_FALSE(pc.state("gui.json")["trays"][std::to_string(pid)]["running"]);
  // The tray's record stays in the state with running false, but a tray that has ended is no
  // longer counted as a window to close.
  EXPECT_EQ(*gui.closeWindowsOf(pid, "SystrayClass"), 0);
}

TEST(SimGuiShell, BrowserWindowFailsByDefaultAndIsVirtualOnRequest) {
  testing::SimWorld pc;
  GuiShell& gui = *pc.host().gui;
  WebViewOptions options{"Linkvane", 1060, 720, pc.fsPath("Users/anna/AppData/Local/DORV/WebView2")};
  auto none = gui.createWebView(options);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().isSys(win::kFileNotFound));

  // The same shell object gives a different answer after this edit, so the state file decides at
  // the time of the call, not when the host is built.
  pc.editState("gui.json", [](json& g) { g["webview"] = "virtual"; });
  auto view = gui.createWebView(options);
  ASSERT_TRUE(view) << view.error().message();
  WindowHandle h = (*view)->handle();
  // The value 1 is used below as a handle that belongs to no window, so a real handle must be
  // greater.
  EXPECT_GT(h, 1u);
  (*view)->setMinSize(1060, 720);
  ASSERT_FALSE((*view)->bind("dorvNative", [](const std::string& cmd, const std::string& arg) {
    if (cmd == "open") return std::pair<std::string, Error>("ok", {});
    return std::pair<std::string, Error>("", Error::make("unknown command " + arg));
  }));
  ASSERT_FALSE((*view)->navigate("https://server.test/client?m=1"));

  // The outer result says whether the window has a function bound under that name, and the pair
  // inside is what the function returned. So "bogus" is a successful call carrying an error, while
  // "otherName" fails as a call.
  auto ok = sim::callBound(h, "dorvNative", "open", "/devices");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->first, "ok");
  auto unknown = sim::callBound(h, "dorvNative", "bogus", "x");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->second.message(), "unknown command x");
  EXPECT_FALSE(sim::callBound(h, "otherName", "open", ""));

  ASSERT_FALSE(gui.setDarkMode(h, true));
  // The state shows the digits in the same order, as "#1D222C".
  ASSERT_FALSE(gui.setCaptionColor(h, 0x1D222C));
  ASSERT_FALSE(gui.reframe(h));
  ASSERT_FALSE(gui.restoreAndForeground(h));
  EXPECT_TRUE(gui.setDarkMode(1, true).isSys(win::kInvalidWindowHandle));

  // Work dispatched from another thread runs on the window's thread.
  std::thread::id windowThread;
  // The thread id is stored before run() starts handling dispatched work. Passing through the
  // promise then makes it visible to this thread for the comparison below.
  std::thread loop([&] {
    windowThread = std::this_thread::get_id();
    (*view)->run();
  });
  std::promise<std::thread::id> ranOn;
  (*view)->dispatch([&] {
    ranOn.set_value(std::this_thread::get_id());
    (void)(*view)->navigate("https://server.test/client?m=2");
  });
  // The future may be taken after the dispatch, because a promise keeps a value that was set
  // earlier.
  auto ranOnFuture = ranOn.get_future();
  ASSERT_EQ(ranOnFuture.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(ranOnFuture.get(), windowThread);
  ASSERT_FALSE(sim::closeWindow(pc.world(), h));
  // The dispatched work fulfils the promise before it navigates, so the future alone does not
  // prove that the second navigation is recorded. The join does, since run() cannot return in the
  // middle of that work.
  loop.join();

  json w = pc.state("gui.json")["windows"][std::to_string(h)];
  EXPECT_EQ(w["title"], "Linkvane");
  EXPECT_EQ(w["min"], json({1060, 720}));
  EXPECT_EQ(w["bound"], json({"dorvNative"}));
  EXPECT_EQ(w["navigations"], json({"https://server.test/client?m=1", "https://server.test/client?m=2"}));
  EXPECT_EQ(w["dark"], true);
  EXPECT_EQ(w["caption"], "#1D222C");
  EXPECT_EQ(w["reframes"], 1);
  EXPECT_EQ(w["foreground"], 1);
  EXPECT_TRUE(w["closed"]);
  // Closing keeps the window's record readable in the state but ends its handle, which now fails
  // like the unknown handle 1 above.
  EXPECT_TRUE(gui.reframe(h).isSys(win::kInvalidWindowHandle));
  view->reset();
  EXPECT_FALSE(sim::callBound(h, "dorvNative", "open", "/devices"));
}

// A browser window that does nothing: what the shell hands an installed browser is the point.
struct InertView : WebView {
  explicit InertView(WindowHandle h) : h(h) {}
  WindowHandle handle() override { return h; }
  void setMinSize(int, int) override {}
  Error bind(std::string_view, NativeFn) override { return {}; }
  Error navigate(std::string_view) override { return {}; }
  void dispatch(std::function<void()>) override {}
  void run() override {}
  WindowHandle h;
};

TEST(SimGuiShell, InstalledBrowserStandsBehindItsKindAndTakesItsOwnRequests) {
  testing::SimWorld pc;
  GuiShell& gui = *pc.host().gui;
  const WebViewOptions options{"Linkvane", 1060, 720, pc.fsPath("Users/anna/AppData/Local/DORV/WebView2")};
  pc.editState("gui.json", [](json& g) { g["webview"] = "inert"; });
  EXPECT_TRUE(gui.createWebView(options).error().isSys(win::kFileNotFound)) << "nothing installed for the kind";

  bool fails = true;
  WebViewOptions asked;
  sim::installBrowser("inert", [&](const WebViewOptions& o, const sim::World&, WindowHandle h)
                                   -> Result<std::unique_ptr<WebView>> {
    asked = o;
    if (fails) return Error::make("the browser did not start");
    return std::unique_ptr<WebView>(std::make_unique<InertView>(h));
  });
  auto failed = gui.createWebView(options);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "the browser did not start");
  EXPECT_EQ(asked.userDataDir, options.userDataDir);
  fails = false;
  auto view = gui.createWebView(options);
  ASSERT_TRUE(view) << view.error().message();
  const WindowHandle h = (*view)->handle();

  const json windows = pc.state("gui.json")["windows"];
  ASSERT_EQ(windows.size(), 2u);
  for (const auto& [key, w] : windows.items()) {
    EXPECT_EQ(w["browser"], "inert");
    EXPECT_EQ(w["closed"], key != std::to_string(h)) << "a window whose browser failed is closed";
  }

  const json mine = {{"window", h}, {"evaluate", "1"}}, other = {{"window", h + 1}, {"evaluate", "2"}};
  pc.editState("gui.json", [&](json& g) { g["window_requests"] = {mine, other, {{"close", h}}}; });
  EXPECT_EQ(json(sim::takeWindowRequests(pc.world(), h)), json({mine, {{"close", h}}}));
  EXPECT_EQ(pc.state("gui.json")["window_requests"], json({other}));
  sim::installBrowser("inert", nullptr);  // its captures end with this test
}

TEST(SimGuiShell, ElevatedStartsAreRecordedOrDeclined) {
  testing::SimWorld pc;
  GuiShell& gui = *pc.host().gui;
  ASSERT_FALSE(gui.shellRunAs("msiexec.exe", "/i \"https://server.test/dl/DORV-setup.msi\""));
  EXPECT_EQ(pc.state("gui.json")["runas"],
            json({{{"file", "msiexec.exe"}, {"params", "/i \"https://server.test/dl/DORV-setup.msi\""}}}));
  // Setting this field makes the next elevated start fail with the given code, as when the user
  // declines the prompt.
  pc.editState("gui.json", [](json& g) { g["runas_error"] = win::kCancelled; });
  EXPECT_TRUE(gui.shellRunAs("msiexec.exe", "/i x").isSys(win::kCancelled));
}

}  // namespace
}  // namespace dorv::plat
