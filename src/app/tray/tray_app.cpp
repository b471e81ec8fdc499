#include "app/tray/tray_app.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <filesystem>
#include <iostream>
#include <thread>
#include <unistd.h>

#include "app/tray/autostart.h"
#include "app/tray/bridge.h"
#include "app/tray/client_window.h"
#include "app/tray/close_old.h"
#include "app/tray/page_url.h"
#include "app/tray/server_choice.h"
#include "app/tray/status_task.h"
#include "app/tray/toast.h"
#include "app/tray/tray_icons.h"
#include "app/tray/tray_options.h"
#include "app/tray/tray_texts.h"
#include "app/tray/window_slot.h"
#include "base/log.h"
#include "base/offload.h"
#include "base/paths.h"
#include "base/task_group.h"
#include "platform/host.h"

namespace dorv::tray {

namespace {

using namespace std::chrono_literals;

constexpr const char* kOpenEvent = "Local\\DORV-tray-open";
constexpr auto kSelfCheck = 10s;

uint32_t ownPid() { return static_cast<uint32_t>(::getpid()); }

// The size and the modification time of the program's own file.
struct FileMark {
  uintmax_t size = 0;
  std::filesystem::file_time_type modified;
  bool operator==(const FileMark&) const = default;
};

std::optional<FileMark> markOf(const std::string& path) {
  std::error_code ec;
  const auto p = toPath(path);
  FileMark mark{std::filesystem::file_size(p, ec), {}};
  if (ec) return std::nullopt;
  mark.modified = std::filesystem::last_write_time(p, ec);
  if (ec) return std::nullopt;
  return mark;
}

class TrayApp {
 public:
  TrayApp(TrayOptions options, std::vector<std::string> args)
      : options_(std::move(options)), args_(std::move(args)) {}

  int run(plat::NamedEvent& openEvent) {
    worker_ = std::thread([this] { io_.run(); });
    tasks_.spawn("tray open event", openOnSignal(openEvent));
    tasks_.spawn("tray watch self", watchSelf());
    defaultAutostart();
    if (!options_.tray) openWindow();
    auto tray = plat::host().gui->createTray();
    if (!tray) {
      log::error("tray", {{"err", tray.error()}});
      return 1;
    }
    tray_ = tray->get();
    Error ended = tray_->run([this] { onReady(); });
    if (ended) log::error("tray", {{"err", ended}});
    return 0;
  }

  // Opens the client window, or brings the open one forward.
  void openWindow() {
    plat::WindowHandle held = WindowSlot::kNone;
    if (!slot_.claim(held)) {
      (void)plat::host().gui->restoreAndForeground(held);
      return;
    }
    if (window_.joinable()) window_.join();  // the last window's thread, whose window is gone
    window_ = std::thread([this] { runClientWindow(windowParts()); });
  }

 private:
  void onReady() {
    tray_->setIcon({"inactive", inactiveIco()});
    tray_->setTooltip(text::kProduct);
    tray_->onLeftClick([this] { openWindow(); });
    tray_->addItem(text::kOpen, text::kOpenTip, [this] { openWindow(); });
    auto status = tray_->addItem(text::kChecking, "", nullptr);
    status->disable();
    auto components = tray_->addItem("", text::kSettingsTip, [this] { openWindow(); });
    components->hide();
    tray_->addSeparator();
    tray_->addItem(text::kExit, text::kExitTip, [this] { tray_->quit(); });
    StatusTargets targets{tray_, status, components, [this] { openWindow(); },
                          [this](Toast toast) { tasks_.spawn("tray toast", showToast(std::move(toast))); }};
    tasks_.spawn("tray status", statusTask(life_, std::move(targets)));
  }

  Task<void> openOnSignal(plat::NamedEvent& event) {
    // Named: g++ 12 destroys a capturing lambda temporary of a co_await expression twice.
    auto waitSignal = [&event, life = life_] { return event.wait(life); };
    for (;;) {
      Error err = co_await offload(Lane::MayHang, waitSignal);
      if (life_.done()) co_return;
      if (err) {
        log::warn("tray open event", {{"err", err}});
        co_return;
      }
      openWindow();
    }
  }

  // A replaced dorv.exe (the agent updated it) starts again in its own place.
  Task<void> watchSelf() {
    auto exe = plat::host().env->exePath();
    if (!exe) co_return;
    const std::string path = *exe;
    auto readMark = [path] { return markOf(path); };
    const auto first = co_await offload(readMark);
    if (!first) co_return;
    for (;;) {
      if (co_await sleepFor(life_, kSelfCheck)) co_return;
      const auto now = co_await offload(readMark);
      if (!now || *now == *first) continue;
      if (co_await sleepFor(life_, 2s)) co_return;
      const bool windowOpen = slot_.get() != WindowSlot::kNone;
      const auto restart = restartArgs(args_, ownPid(), windowOpen);
      auto launch = [path, restart] { return plat::host().processes->launch(path, restart); };
      auto started = co_await offload(launch);
      if (!started) {
        log::warn("tray restart", {{"err", started.error()}});
        co_return;
      }
      log::info("tray restarts with its new file", {{"file", path}});
      if (tray_) tray_->quit();
      co_return;
    }
  }

  WindowParts windowParts() {
    return WindowParts{
        .slot = slot_,
        .page = page_,
        .bridge = bridge_,
        .checkMain = [this] { return asio::co_spawn(io_, servers_.checkMain(options_.site), asio::use_future); },
        .every2s = [this](std::function<void()> fn) -> std::function<void()> {
          auto poll = std::make_shared<Context>(life_.withCancel());
          auto loop = [](Context ctx, std::function<void()> fn) -> Task<void> {
            while (!co_await sleepFor(ctx, 2s)) co_await offload(fn);
          };
          auto done = asio::co_spawn(io_, loop(*poll, std::move(fn)), asio::use_future);
          return [poll, done = std::make_shared<std::future<void>>(std::move(done))] {
            poll->cancel();
            done->wait();
          };
        }};
  }

  TrayOptions options_;
  std::vector<std::string> args_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread worker_, window_;
  TaskGroup tasks_{io_.get_executor(), "tray"};
  Context life_ = Context::background().withCancel();
  WindowSlot slot_;
  ServerChoice servers_;
  PageAddress page_{options_, servers_};
  Bridge bridge_{page_, slot_};
  plat::Tray* tray_ = nullptr;
};

}  // namespace

int runTrayProgram(const std::vector<std::string>& args) {
  auto options = parseTrayOptions(args);
  if (!options) {
    std::cerr << options.error().message() << "\n";
    return 2;
  }
  if (options->replace > 0) closeOld(options->replace);
  if (options->after > 0) {
    if (auto earlier = plat::host().processes->open(options->after)) (void)(*earlier)->wait(15s);
  }
  auto event = plat::host().gui->openEvent(kOpenEvent);
  if (!event) {
    log::error("tray open event", {{"err", event.error()}});
    return 1;
  }
  if (event->existed) {
    (void)event->event->signal();
    return 0;
  }
  // The program ends with its tray: the tasks and the window die with the process.
  static TrayApp app(std::move(*options), args);
  return app.run(*event->event);
}

}  // namespace dorv::tray
