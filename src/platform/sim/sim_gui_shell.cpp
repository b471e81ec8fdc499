/*
 * Keeps trays, windows and the requests to them as JSON in one state file, so that other processes
 * can watch and drive them. Changes are made as updates of that file; the tray and window loops
 * poll it, take the requests addressed to them and act on them in the thread that called run().
 * Callbacks cannot be stored there and stay in process memory, found by menu position or by window
 * handle. Browser factories are looked up when a window is created, so they must be installed
 * before that.
 */
#include "platform/sim/sim_gui_shell.h"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "platform/sim/json_util.h"
#include "platform/sim/sim_named_event.h"
#include "platform/sim/sim_setup_window.h"
#include "platform/win_errors.h"

namespace dorv::plat::sim {

namespace {

using namespace std::chrono_literals;

constexpr const char* kGuiFile = "gui.json";
constexpr const char* kTrayClass = "SystrayClass";
constexpr WindowHandle kFirstHandle = 0x10010;
// How often a tray or window loop looks for clicks and close requests.
constexpr auto kPollGap = 20ms;

// The callback has no way to report failure, so an error returned from here comes from the update
// itself. A missing file starts as an empty object.
Error edit(const World& w, const std::function<void(json&)>& fn) {
  return w.update(kGuiFile, json::object(), [&](json& doc) -> Error {
    fn(doc);
    return {};
  });
}

// Removes and returns the requests of `list` that `mine` accepts.
std::vector<json> takeRequests(const World& w, const char* list, const std::function<bool(const json&)>& mine) {
  std::vector<json> taken;
  (void)w.update(kGuiFile, json::object(), [&](json& doc) -> Error {
    json* requests = findFold(doc, list);
    if (!requests || !requests->is_array()) return {};
    json kept = json::array();
    // Both targets keep the order of the requests. The array inside `kept` is reached directly
    // because the two branches of the conditional must have the same type, a vector of json.
    for (auto& r : *requests) (mine(r) ? taken : kept.get_ref<json::array_t&>()).push_back(r);
    // The loops call this about every 20 ms, so an idle poll must not rewrite the file. The error
    // only cancels the update and is then dropped.
    if (taken.empty()) return Error::make("nothing to take");  // writes nothing
    *requests = std::move(kept);
    return {};
  });
  return taken;
}

// The functions bound by the live browser windows of this process, by window.
std::mutex boundMu;
// Guarded by boundMu. An entry goes when its window is destroyed, so callBound finds live windows
// only. std::less<> allows lookup by string_view without building a string.
std::map<WindowHandle, std::map<std::string, WebView::NativeFn, std::less<>>> bound;

// The key is the decimal form: handle 0x10010 is stored under "65552".
std::string handleKey(WindowHandle h) { return std::to_string(h); }

std::mutex browsersMu;
// Guarded by browsersMu. Installing a second factory for the same kind replaces the first.
std::map<std::string, BrowserFactory, std::less<>> browsers;

// Returns a copy, so the factory runs without the lock held. An unknown kind gives an empty
// function, which the caller tests for.
BrowserFactory browserFor(std::string_view kind) {
  std::lock_guard lock(browsersMu);
  auto it = browsers.find(kind);
  return it == browsers.end() ? BrowserFactory{} : it->second;
}

// Refers to one entry of a tray's "items" by process id and position, not by pointer. This works
// because a tray only appends entries, so a position never shifts while that tray is in use.
class SimTrayItem : public TrayItem {
 public:
  SimTrayItem(World world, std::string tray, size_t index)
      : world_(std::move(world)), tray_(std::move(tray)), index_(index) {}
  void setTitle(std::string_view title) override { set("title", std::string(title)); }
  void show() override { set("visible", true); }
  void hide() override { set("visible", false); }
  void disable() override { set("enabled", false); }

 private:
  // The setters return nothing, so a failed write is dropped here.
  void set(const char* field, const json& value) {
    (void)edit(world_, [&](json& doc) { doc["trays"][tray_]["items"][index_][field] = value; });
  }

  World world_;
  std::string tray_;
  size_t index_;
};

// mu_ guards the quit flag and the callbacks. The record in the file is keyed by process id, so
// one process has one tray record at a time.
class SimTray : public Tray {
 public:
  explicit SimTray(World world) : world_(std::move(world)), pid_(static_cast<uint32_t>(::getpid())) {
    // Replaces what an earlier tray under the same process id left behind, so that positions in
    // "items" start at 0 together with those in clicks_.
    record([](json& t) {
      t = {{"class", kTrayClass}, {"running", false}, {"icon", ""}, {"tooltip", ""}, {"items", json::array()}};
    });
  }

  void setIcon(const TrayIcon& icon) override {
    record([&](json& t) { t["icon"] = icon.name; });
  }
  void setTooltip(std::string_view text) override {
    record([&](json& t) { t["tooltip"] = std::string(text); });
  }
  std::shared_ptr<TrayItem> addItem(std::string_view title, std::string_view tooltip,
                                    std::function<void()> onClick) override {
    size_t index = append({{"title", std::string(title)}, {"tooltip", std::string(tooltip)}, {"visible", true}, {"enabled", true}},
                          std::move(onClick));
    return std::make_shared<SimTrayItem>(world_, std::to_string(pid_), index);
  }
  void addSeparator() override { append({{"separator", true}}, nullptr); }
  void onLeftClick(std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    leftClick_ = std::move(fn);
  }

  // Blocks until quit() is called or a close request for the tray's class arrives. "running" is
  // set before onReady is called, because closeWindowsOf ignores a tray that is not running.
  Error run(const std::function<void()>& onReady) override {
    record([](json& t) { t["running"] = true; });
    if (onReady) onReady();
    while (!quitRequested()) {
      for (const auto& request : takeRequests(world_, "tray_requests", [&](const json& r) {
             return valueOr<uint32_t>(r, "pid", 0) == pid_;
           })) {
        // quit() only sets the flag. The other requests of this batch are still handled, as they
        // are already gone from the file.
        if (valueOr<std::string>(request, "close", "") == kTrayClass) quit();
        if (const json* item = findFold(request, "click")) click(item->get<int>());
      }
    }
    record([](json& t) { t["running"] = false; });
    return {};
  }

  // Can be called from a callback or from another thread. The flag is never cleared, so a quit
  // before run() ends the loop on its first check.
  void quit() override {
    std::lock_guard lock(mu_);
    quit_ = true;
    cv_.notify_all();
  }

 private:
  void record(const std::function<void(json&)>& fn) {
    (void)edit(world_, [&](json& doc) { fn(doc["trays"][std::to_string(pid_)]); });
  }

  // The file entry and the callback are added under one lock, so concurrent calls cannot give them
  // different positions. After two entries, the next one gets index 2 in both lists.
  size_t append(json entry, std::function<void()> onClick) {
    std::lock_guard lock(mu_);
    record([&](json& t) { t["items"].push_back(entry); });
    clicks_.push_back(std::move(onClick));
    return clicks_.size() - 1;
  }

  // Also serves as the loop's pause: it waits up to kPollGap and wakes early on quit().
  bool quitRequested() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kPollGap, [&] { return quit_; });
    return quit_;
  }

  // Copies the callback under the lock and calls it after releasing it, since a callback may call
  // addItem, onLeftClick or quit, which lock the same non-recursive mutex. kTrayIcon is negative
  // and is therefore tested before the range check. A separator or an index out of range does
  // nothing.
  void click(int item) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      if (item == kTrayIcon) {
        fn = leftClick_;
      } else if (item >= 0 && static_cast<size_t>(item) < clicks_.size()) {
        fn = clicks_[static_cast<size_t>(item)];
      }
    }
    if (fn) fn();
  }

  World world_;
  uint32_t pid_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool quit_ = false;
  std::vector<std::function<void()>> clicks_;  // by item index; empty for separators
  std::function<void()> leftClick_;
};

// A window with no page behind it. Dispatched functions run in the thread inside run(), while
// bound functions run in the thread that calls callBound.
class SimWebView : public WebView {
 public:
  SimWebView(World world, WindowHandle handle) : world_(std::move(world)), handle_(handle) {}
  // Without this, callBound could still call functions whose captured objects are gone.
  ~SimWebView() override {
    std::lock_guard lock(boundMu);
    bound.erase(handle_);
  }

  WindowHandle handle() override { return handle_; }
  void setMinSize(int width, int height) override {
    record([&](json& w) { w["min"] = {width, height}; });
  }
  // The function is stored before its name is recorded, so whoever sees the name in the file can
  // already call it through callBound in this process.
  Error bind(std::string_view name, NativeFn fn) override {
    {
      std::lock_guard lock(boundMu);
      bound[handle_][std::string(name)] = std::move(fn);
    }
    record([&](json& w) { w["bound"].push_back(std::string(name)); });
    return {};
  }
  Error navigate(std::string_view url) override {
    record([&](json& w) { w["navigations"].push_back(std::string(url)); });
    return {};
  }
  // May be called before run() or from another thread; the functions wait in the queue in the
  // order they came.
  void dispatch(std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(fn));
    cv_.notify_all();
  }
  // Each turn runs the queued functions and then looks for a close request. The wait inside
  // takeQueued paces the loop, and a dispatch cuts that wait short.
  void run() override {
    while (true) {
      for (auto& fn : takeQueued()) fn();
      auto requests = takeWindowRequests(world_, handle_);
      if (std::any_of(requests.begin(), requests.end(), [](const json& r) { return r.contains("close"); })) break;
    }
    record([](json& w) { w["closed"] = true; });
  }

 private:
  void record(const std::function<void(json&)>& fn) { (void)recordWindow(world_, handle_, fn); }

  std::deque<std::function<void()>> takeQueued() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kPollGap, [&] { return !queue_.empty(); });
    // Takes the whole queue at once, so the functions run with mu_ released and may dispatch more.
    // Those run on a later turn.
    return std::exchange(queue_, {});
  }

  World world_;
  WindowHandle handle_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
};

}  // namespace

Result<OpenedEvent> SimGuiShell::openEvent(std::string_view name) { return openSimEvent(world_, name); }

Error SimGuiShell::shellRunAs(std::string_view file, std::string_view params) {
  auto doc = world_.read(kGuiFile, json::object());
  if (!doc) return doc.error();
  // Zero or an absent field lets the start succeed. Nothing is launched in that case; the request
  // is only recorded.
  if (long code = valueOr<long>(*doc, "runas_error", 0)) {
    return sysError("ShellExecute runas " + std::string(file) + ": failed", code);
  }
  return edit(world_, [&](json& d) { d["runas"].push_back({{"file", std::string(file)}, {"params", std::string(params)}}); });
}

Result<std::unique_ptr<Tray>> SimGuiShell::createTray() {
  // SimTray drops its write errors, so a missing world has to be reported before a tray is made.
  if (world_.root().empty()) return kNoWorld;
  return std::unique_ptr<Tray>(std::make_unique<SimTray>(world_));
}

Result<std::unique_ptr<WebView>> SimGuiShell::createWebView(const WebViewOptions& options) {
  auto doc = world_.read(kGuiFile, json::object());
  if (!doc) return doc.error();
  const std::string kind = valueOr<std::string>(*doc, "webview", "");
  // "virtual" gives a SimWebView and an installed kind gives that factory's window. With another
  // kind, creation fails before a record is added.
  BrowserFactory browser = kind == "virtual" ? BrowserFactory{} : browserFor(kind);
  if (kind != "virtual" && !browser) {
    return sysError("create the browser window: the simulated computer has no browser runtime",
                         win::kFileNotFound);
  }
  auto handle = addWindow(world_, {{"title", options.title},
                                   {"width", options.width},
                                   {"height", options.height},
                                   {"user_data", options.userDataDir},
                                   {"bound", json::array()},
                                   {"navigations", json::array()},
                                   {"browser", kind},
                                   {"closed", false}});
  if (!handle) return handle.error();
  if (!browser) return std::unique_ptr<WebView>(std::make_unique<SimWebView>(world_, *handle));
  auto view = browser(options, world_, *handle);
  // The factory needs the handle, so the record exists before the factory runs. If it fails,
  // marking the record closed makes editWindow refuse the handle.
  if (!view) (void)recordWindow(world_, *handle, [](json& w) { w["closed"] = true; });
  return view;
}

Result<std::unique_ptr<SetupWindow>> SimGuiShell::openSetupWindow(SetupOptions options) {
  if (world_.root().empty()) return kNoWorld;
  return openSimSetupWindow(world_, std::move(options));
}

// Refuses an unknown or closed window with the Windows error for an invalid handle, whereas
// recordWindow would create or edit the record. The error returned inside the update cancels it,
// so the file stays as it was.
Error SimGuiShell::editWindow(WindowHandle w, const std::function<void(json&)>& fn) {
  return world_.update(kGuiFile, json::object(), [&](json& doc) -> Error {
    json* windows = findFold(doc, "windows");
    json* window = windows ? findFold(*windows, handleKey(w)) : nullptr;
    if (!window || valueOr(*window, "closed", false)) {
      return sysError(fmt::format("window {:#x}: Invalid window handle.", w), win::kInvalidWindowHandle);
    }
    fn(*window);
    return {};
  });
}

Error SimGuiShell::restoreAndForeground(WindowHandle w) {
  // A count shows repeated calls: an absent field reads as 0, so the first call stores 1 and the
  // second 2.
  return editWindow(w, [](json& win) { win["foreground"] = valueOr(win, "foreground", 0) + 1; });
}

Error SimGuiShell::setDarkMode(WindowHandle w, bool dark) {
  return editWindow(w, [&](json& win) { win["dark"] = dark; });
}

Error SimGuiShell::setCaptionColor(WindowHandle w, uint32_t rgb) {
  // Zero-padded to six digits: 0x1D222C gives "#1D222C" and 0xFF gives "#0000FF".
  return editWindow(w, [&](json& win) { win["caption"] = fmt::format("#{:06X}", rgb); });
}

Error SimGuiShell::reframe(WindowHandle w) {
  return editWindow(w, [](json& win) { win["reframes"] = valueOr(win, "reframes", 0) + 1; });
}

// Only asks for the close and does not wait: 1 means that the request is in the file, not that the
// tray has stopped. A tray that is absent, not running or of another class gives 0, not an error.
Result<int> SimGuiShell::closeWindowsOf(uint32_t pid, std::string_view className) {
  int found = 0;
  Error e = world_.update(kGuiFile, json::object(), [&](json& doc) -> Error {
    const json* trays = findFold(doc, "trays");
    const json* tray = trays ? findFold(*trays, std::to_string(pid)) : nullptr;
    if (!tray || !valueOr(*tray, "running", false) || valueOr<std::string>(*tray, "class", "") != className) return {};
    found = 1;
    doc["tray_requests"].push_back({{"pid", pid}, {"close", std::string(className)}});
    return {};
  });
  if (e) return e;
  return found;
}

void installBrowser(std::string kind, BrowserFactory factory) {
  std::lock_guard lock(browsersMu);
  browsers[std::move(kind)] = std::move(factory);
}

Result<WindowHandle> addWindow(const World& world, json record) {
  WindowHandle handle = 0;
  Error e = edit(world, [&](json& d) {
    // The counter lives in the file and advances in the same update that adds the record. The
    // first window gets 0x10010 and the next 0x10020.
    handle = valueOr<WindowHandle>(d, "next_handle", kFirstHandle);
    d["next_handle"] = handle + 0x10;
    d["windows"][handleKey(handle)] = std::move(record);
  });
  if (e) return e;
  return handle;
}

// Does not check the window: an unknown handle gets a new record and a closed one can still be
// edited.
Error recordWindow(const World& world, WindowHandle w, const std::function<void(json&)>& fn) {
  return edit(world, [&](json& doc) { fn(doc["windows"][handleKey(w)]); });
}

std::vector<json> takeWindowRequests(const World& world, WindowHandle w) {
  return takeRequests(world, "window_requests", [&](const json& r) {
    // A close request carries the handle in "close" itself, other requests carry it in "window". A
    // missing field reads as 0, which matches no window because handles start at kFirstHandle.
    return valueOr<WindowHandle>(r, "close", 0) == w || valueOr<WindowHandle>(r, "window", 0) == w;
  });
}

// Only queues the click; the callback runs later, in the tray loop of process `pid`.
Error clickTray(const World& world, uint32_t pid, int item) {
  return edit(world, [&](json& doc) { doc["tray_requests"].push_back({{"pid", pid}, {"click", item}}); });
}

Error closeWindow(const World& world, WindowHandle w) {
  return edit(world, [&](json& doc) { doc["window_requests"].push_back({{"close", w}}); });
}

// Runs the function in the calling thread. It is copied out first and called with boundMu
// released, so it may itself bind functions or destroy a window.
Result<std::pair<std::string, Error>> callBound(WindowHandle w, std::string_view name, const std::string& a,
                                               const std::string& b) {
  WebView::NativeFn fn;
  {
    std::lock_guard lock(boundMu);
    auto window = bound.find(w);
    if (window != bound.end()) {
      if (auto it = window->second.find(name); it != window->second.end()) fn = it->second;
    }
  }
  if (!fn) return Error::make(fmt::format("window {:#x} has no bound function {}", w, name));
  return fn(a, b);
}

}  // namespace dorv::plat::sim
