#include "platform/sim/sim_setup_window.h"

#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "base/clock.h"
#include "platform/setup_state.h"
#include "platform/sim/json_util.h"
#include "platform/sim/sim_gui_shell.h"

namespace dorv::plat::sim {

namespace {

using namespace std::chrono_literals;

constexpr const char* kSetupClass = "LinkvaneSetup";
// How often the loop looks for its user's requests between timer ticks.
constexpr auto kRequestPoll = 20ms;

json screenRecord(const compstate::Screen& screen) {
  json lines = json::array();
  for (const auto& line : screen.lines) lines.push_back({{"name", line.name}, {"status", line.status}, {"kind", line.kind}});
  return {{"title", screen.title}, {"sub", screen.sub}, {"lines", lines}, {"notes", screen.notes}};
}

// The 1-s timer on the agent's clock; its firing only raises a flag that the loop takes. The
// flag outlives the timer, for a firing already under way when it stops.
class TickTimer {
 public:
  ~TickTimer() { stop(); }

  void arm() {
    std::lock_guard lock(flag_->mu);
    if (flag_->stopped) return;
    flag_->id = timing::source()->at(timing::now() + timing::scaled(1s), [flag = flag_] {
      std::lock_guard lock(flag->mu);
      flag->fired = true;
      flag->cv.notify_all();
    });
  }
  // Waits at most `gap` for the timer; whether it fired.
  bool take(std::chrono::milliseconds gap) {
    std::unique_lock lock(flag_->mu);
    flag_->cv.wait_for(lock, gap, [&] { return flag_->fired; });
    return std::exchange(flag_->fired, false);
  }
  void stop() {
    std::lock_guard lock(flag_->mu);
    flag_->stopped = true;
    if (flag_->id) timing::source()->cancel(flag_->id);
    flag_->id = 0;
  }

 private:
  struct Flag {
    std::mutex mu;
    std::condition_variable cv;
    uint64_t id = 0;        // (mu)
    bool fired = false;     // (mu)
    bool stopped = false;   // (mu)
  };
  std::shared_ptr<Flag> flag_ = std::make_shared<Flag>();
};

enum class Placement { Normal, Maximized, Minimized };

class SimSetupWindow : public SetupWindow {
 public:
  SimSetupWindow(World world, WindowHandle handle, SetupOptions options, json rect)
      : world_(std::move(world)), handle_(handle), state_(std::move(options)), rect_(std::move(rect)) {
    const bool dark = darkTheme(state_.options());
    record([&](json& w) {
      w["dark"] = dark;
      w["caption"] = fmt::format("#{:06X}", captionColor(dark));
      w["reframes"] = 1;
    });
    layOut();
    timer_.arm();
  }
  ~SimSetupWindow() override { destroy(); }

  WindowHandle handle() override { return handle_; }

  void show(int command) override {
    record([&](json& w) { w["show"] = command; });
  }

  bool wait() override {
    tick();
    while (!state_.ready() && !state_.closed()) {
      const bool fired = timer_.take(kRequestPoll);
      for (const json& request : takeWindowRequests(world_, handle_)) act(request);
      if (fired && !state_.closed()) {
        tick();
        timer_.arm();
      }
    }
    return state_.ready() && !state_.closed();
  }

  void handTo(WindowHandle next) override {
    if (state_.closed()) return;
    if (next != 0) {
      if (placement_ == Placement::Maximized) {
        (void)recordWindow(world_, next, [](json& w) {
          w["maximized"] = true;
          w["show"] = 3;
        });
      } else if (placement_ == Placement::Normal) {
        (void)recordWindow(world_, next, [&](json& w) { w["rect"] = rect_; });
      }
      record([&](json& w) { w["handed_to"] = next; });
    }
    destroy();
  }

 private:
  void tick() {
    if (state_.tick().changed) layOut();
  }

  void layOut() {
    const compstate::Screen& screen = state_.screen();
    record([&](json& w) {
      w["screen"] = screenRecord(screen);
      w["button"] = {{"text", screen.browser}, {"shown", !screen.browser.empty()}};
    });
  }

  // What a user does to the window.
  void act(const json& request) {
    if (request.contains("close")) {
      destroy();
    } else if (valueOr(request, "maximize", false)) {
      place(Placement::Maximized);
    } else if (valueOr(request, "minimize", false)) {
      place(Placement::Minimized);
    } else if (const json* rect = findFold(request, "rect")) {
      // Only a restored window can be dragged.
      rect_ = *rect;
      place(Placement::Normal);
      record([&](json& w) { w["rect"] = rect_; });
    } else if (valueOr<std::string>(request, "click", "") == "button") {
      if (!state_.screen().browser.empty() && state_.options().browser) state_.options().browser();
    }
  }

  // As on Windows, a window is in one of these at a time: minimising a maximised one leaves it
  // no longer maximised until it is restored.
  void place(Placement placement) {
    placement_ = placement;
    record([&](json& w) {
      w["maximized"] = placement == Placement::Maximized;
      w["minimized"] = placement == Placement::Minimized;
    });
  }

  void destroy() {
    if (state_.closed()) return;
    state_.setClosed();
    timer_.stop();
    record([](json& w) { w["closed"] = true; });
  }

  void record(const std::function<void(json&)>& fn) { (void)recordWindow(world_, handle_, fn); }

  World world_;
  WindowHandle handle_;
  SetupState state_;
  json rect_;
  Placement placement_ = Placement::Normal;
  TickTimer timer_;
};

}  // namespace

Result<std::unique_ptr<SetupWindow>> openSimSetupWindow(const World& world, SetupOptions options) {
  auto doc = world.read("gui.json", json::object());
  if (!doc) return doc.error();
  auto screen = valueOr<std::vector<int>>(*doc, "screen", {});
  if (screen.size() != 2) screen = {1920, 1080};
  const int left = (screen[0] - options.width) / 2, top = (screen[1] - options.height) / 2;
  const json rect = {left, top, left + options.width, top + options.height};
  auto handle = addWindow(world, {{"class", kSetupClass},
                                  {"title", options.title},
                                  {"width", options.width},
                                  {"height", options.height},
                                  {"min", {options.width, options.height}},
                                  {"rect", rect},
                                  {"maximized", false},
                                  {"minimized", false},
                                  {"icon", !options.icon.empty()},
                                  {"closed", false}});
  if (!handle) return handle.error();
  return std::unique_ptr<SetupWindow>(std::make_unique<SimSetupWindow>(world, *handle, std::move(options), rect));
}

}  // namespace dorv::plat::sim
