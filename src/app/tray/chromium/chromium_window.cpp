#include "app/tray/chromium/chromium_window.h"

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "app/tray/chromium/bridge_script.h"
#include "app/tray/chromium/chromium_process.h"
#include "app/tray/chromium/devtools_client.h"
#include "base/bytes.h"
#include "base/log.h"
#include "platform/sim/sim_gui_shell.h"

namespace dorv::tray::chromium {

namespace {

using namespace std::chrono_literals;
using plat::WindowHandle;
using plat::sim::World;

// How often the window loop looks for the simulated shell's requests.
constexpr auto kRequestPoll = 20ms;
constexpr auto kCloseLimit = 3s;

// A native call the page made, waiting for the bridge.
struct PageCall {
  std::string name;
  long long id = 0;
  std::string command, argument;
  long long context = 0;  // the page's execution context, where the answer goes
};

class ChromiumWindow : public plat::WebView {
 public:
  ChromiumWindow(World world, WindowHandle handle) : world_(std::move(world)), handle_(handle) {}

  ~ChromiumWindow() override {
    {
      std::lock_guard lock(callsMu_);
      stopCalls_ = true;
      callsCv_.notify_all();
    }
    if (bridgeLane_.joinable()) bridgeLane_.join();
    if (devtools_) (void)devtools_->call("Browser.close", Json::object(), {}, kCloseLimit);
    devtools_.reset();
    process_.reset();
  }

  Error start(const plat::WebViewOptions& options) {
    auto process = ChromiumProcess::start(options.userDataDir, options.width, options.height);
    if (!process) return process.error();
    process_ = std::move(*process);
    record([&](Json& w) { w["browser_pid"] = process_->pid(); });
    auto devtools = DevTools::connect(process_->devtoolsURL(), [this](const std::string& method, const Json& params,
                                                                       const std::string& session) {
      onEvent(method, params, session);
    });
    if (!devtools) return devtools.error();
    devtools_ = std::move(*devtools);
    auto target = devtools_->call("Target.createTarget", {{"url", "about:blank"}});
    if (!target) return target.error();
    auto attached = devtools_->call("Target.attachToTarget",
                                    {{"targetId", target->value("targetId", "")}, {"flatten", true}});
    if (!attached) return attached.error();
    {
      std::lock_guard lock(callsMu_);
      session_ = attached->value("sessionId", "");
    }
    for (const char* domain : {"Page.enable", "Runtime.enable"}) {
      if (auto r = page(domain, Json::object()); !r) return r.error();
    }
    auto sized = page("Emulation.setDeviceMetricsOverride", {{"width", options.width},
                                                            {"height", options.height},
                                                            {"deviceScaleFactor", 1},
                                                            {"mobile", false}});
    if (!sized) return sized.error();
    bridgeLane_ = std::thread([this] { answerCalls(); });
    return {};
  }

  WindowHandle handle() override { return handle_; }

  void setMinSize(int width, int height) override {
    record([&](Json& w) { w["min"] = {width, height}; });
  }

  Error bind(std::string_view name, NativeFn fn) override {
    const std::string n(name);
    if (auto r = page("Runtime.addBinding", {{"name", bindingOf(n)}}); !r) return r.error();
    if (auto r = page("Page.addScriptToEvaluateOnNewDocument", {{"source", bridgeScript(n)}}); !r) return r.error();
    {
      std::lock_guard lock(callsMu_);
      bound_[n] = std::move(fn);
    }
    record([&](Json& w) { w["bound"].push_back(n); });
    return {};
  }

  Error navigate(std::string_view url) override {
    record([&](Json& w) { w["navigations"].push_back(std::string(url)); });
    auto r = page("Page.navigate", {{"url", std::string(url)}});
    if (!r) return r.error();
    if (auto failed = r->value("errorText", ""); !failed.empty()) return Error::make("navigate: " + failed);
    return {};
  }

  void dispatch(std::function<void()> fn) override {
    std::lock_guard lock(queueMu_);
    queue_.push_back(std::move(fn));
    queueCv_.notify_all();
  }

  void run() override {
    bool closing = false;
    while (!closing && devtools_->connected()) {
      for (auto& fn : takeQueued()) fn();
      for (const Json& request : plat::sim::takeWindowRequests(world_, handle_)) {
        if (request.contains("close")) closing = true;
        if (request.contains("evaluate")) evaluate(request.value("id", ""), request.value("evaluate", ""));
        if (request.contains("screenshot")) screenshot(request.value("screenshot", ""));
      }
    }
    if (!closing) log::warn("the browser of the client window ended", {{"window", std::to_string(handle_)}});
    record([](Json& w) { w["closed"] = true; });
  }

 private:
  // Commands of the page's session, which is set once before any of them.
  Result<Json> page(const std::string& method, Json params) { return devtools_->call(method, std::move(params), session_); }

  void record(const std::function<void(Json&)>& fn) { (void)plat::sim::recordWindow(world_, handle_, fn); }

  // On the connection's thread: page calls wait for the bridge's lane, which may block.
  void onEvent(const std::string& method, const Json& params, const std::string& session) {
    if (method != "Runtime.bindingCalled") return;
    const std::string binding = params.value("name", "");
    const Json payload = Json::parse(params.value("payload", ""), nullptr, false);
    if (!payload.is_object()) return;
    std::lock_guard lock(callsMu_);
    if (session != session_) return;
    for (const auto& [name, fn] : bound_) {
      if (bindingOf(name) != binding) continue;
      calls_.push_back({name, payload.value("id", 0LL), payload.value("command", ""), payload.value("argument", ""),
                        params.value("executionContextId", 0LL)});
      callsCv_.notify_all();
    }
  }

  void answerCalls() {
    for (;;) {
      PageCall call;
      NativeFn fn;
      {
        std::unique_lock lock(callsMu_);
        callsCv_.wait(lock, [&] { return stopCalls_ || !calls_.empty(); });
        if (stopCalls_) return;
        call = std::move(calls_.front());
        calls_.pop_front();
        fn = bound_[call.name];
      }
      auto [result, err] = fn(call.command, call.argument);
      const std::string expression = settleExpression(call.name, call.id, !err, err ? err.message() : result);
      // A page that has gone meanwhile takes no answer.
      (void)page("Runtime.evaluate", {{"expression", expression}, {"contextId", call.context}});
    }
  }

  std::deque<std::function<void()>> takeQueued() {
    std::unique_lock lock(queueMu_);
    queueCv_.wait_for(lock, kRequestPoll, [&] { return !queue_.empty(); });
    return std::exchange(queue_, {});
  }

  void evaluate(const std::string& id, const std::string& expression) {
    Json outcome;
    auto r = page("Runtime.evaluate", {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}});
    if (!r) {
      outcome = {{"error", r.error().message()}};
    } else if (const auto thrown = r->find("exceptionDetails"); thrown != r->end()) {
      outcome = {{"error", thrown->value("exception", Json::object()).value("description", thrown->value("text", ""))}};
    } else {
      outcome = {{"value", r->value("result", Json::object()).value("value", Json())}};
    }
    record([&](Json& w) { w["evaluations"][id] = outcome; });
  }

  void screenshot(const std::string& path) {
    auto shot = page("Page.captureScreenshot", {{"format", "png"}});
    Result<Bytes> png = shot ? base64Decode(shot->value("data", "")) : Result<Bytes>(shot.error());
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (png) out.write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
    if (!png || !out.flush()) {
      const std::string why = png ? "could not write " + path : png.error().message();
      record([&](Json& w) { w["screenshot_error"] = why; });
      return;
    }
    record([&](Json& w) { w["screenshots"].push_back(path); });
  }

  World world_;
  WindowHandle handle_;
  std::unique_ptr<ChromiumProcess> process_;
  std::unique_ptr<DevTools> devtools_;
  std::string session_;

  std::mutex queueMu_;
  std::condition_variable queueCv_;
  std::deque<std::function<void()>> queue_;

  std::mutex callsMu_;
  std::condition_variable callsCv_;
  std::map<std::string, NativeFn> bound_;
  std::deque<PageCall> calls_;
  bool stopCalls_ = false;
  std::thread bridgeLane_;
};

}  // namespace

void installChromium() {
  plat::sim::installBrowser("chromium", [](const plat::WebViewOptions& options, const World& world,
                                           WindowHandle handle) -> Result<std::unique_ptr<plat::WebView>> {
    auto window = std::make_unique<ChromiumWindow>(world, handle);
    if (Error e = window->start(options)) return e;
    return std::unique_ptr<plat::WebView>(std::move(window));
  });
}

}  // namespace dorv::tray::chromium
