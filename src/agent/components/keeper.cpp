#include "agent/components/keeper.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <cstdlib>
#include <optional>

#include "base/clock.h"
#include "base/files.h"
#include "base/log.h"
#include "base/offload.h"
#include "base/strings.h"
#include "base/task_group.h"
#include "proto/catalogue.h"

namespace dorv::agent {

namespace {

using compstate::CompState;
using namespace std::chrono_literals;

// Two stamps of one release share the part after their last space.
std::string releaseOf(const std::string& stamp) {
  // For example "b7 1.4.0" gives "1.4.0"; a stamp without a space is returned whole.
  size_t space = stamp.rfind(' ');
  return space == std::string::npos ? stamp : stamp.substr(space + 1);
}

// Windows restarted since the agent last started: what waited for that may try again.
constexpr int64_t kRestartSlack = 120;

}  // namespace

Keeper::Keeper(asio::any_io_executor executor, Catalogue catalogue, std::shared_ptr<HostSignals> host,
               std::string file)
    : executor_(executor),
      catalogue_(std::move(catalogue)),
      host_(std::move(host)),
      path_(std::move(file)),
      unixAtStart_(std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count()),
      clockAtStart_(timing::now()),
      wakeCh_(executor, 1) {}

void Keeper::attach(Busy busy, Notify notify, ServerBase server) {
  std::lock_guard lock(mu);
  busy_ = std::move(busy);
  notify_ = std::move(notify);
  currentServer_ = std::move(server);
}

std::string Keeper::downloadBase() const {
  ServerBase current;
  std::string started;
  {
    std::lock_guard lock(mu);
    current = currentServer_;
    started = server_;
  }
  std::string base = current ? std::string(trimRight(current(), '/')) : std::string();
  return base.empty() ? started : base;
}

// The system clock is read only in the constructor; from then on the time advances by
// timing::now().
int64_t Keeper::unixNow() const {
  return unixAtStart_ +
         std::chrono::duration_cast<std::chrono::seconds>(timing::now() - clockAtStart_).count();
}

// The callback is copied under the lock and called after it is released, so it may itself use the
// keeper. Without a callback the answer is false.
bool Keeper::busy() const {
  Busy b;
  {
    std::lock_guard lock(mu);
    b = busy_;
  }
  return b && b();
}

// The channel has room for one, and one waiting wake is enough, so a failed send loses nothing.
void Keeper::wake() { wakeCh_.try_send(boost::system::error_code()); }

bool Keeper::change(const std::function<bool(compstate::File&)>& edit) {
  std::string text;
  uint64_t generation = 0;
  {
    std::lock_guard lock(mu);
    if (!edit(file_)) return false;
    generation = ++generation_;
    if (!keeping_ || path_.empty()) return true;
    text = compstate::encode(file_);
  }
  std::lock_guard lock(writing_);
  if (generation <= written_) return true;
  if (Error err = writeReadable(path_, text)) {
    log::warn("components file", {{"err", err}});
    return true;
  }
  written_ = generation;
  return true;
}

void Keeper::load() {
  {
    std::lock_guard lock(mu);
    if (loaded_ || path_.empty()) return;
  }
  std::optional<compstate::File> read;
  if (auto text = readFile(path_)) {
    auto decoded = compstate::decode(*text);
    if (decoded) {
      read = std::move(*decoded);
    } else {
      log::warn("components file", {{"err", decoded.error()}});
    }
  }
  std::lock_guard lock(mu);
  if (loaded_) return;
  loaded_ = true;
  if (read) file_ = std::move(*read);
}

void Keeper::start(const std::string& server) {
  load();
  const int64_t boot = host_->bootTime();
  change([&](compstate::File& file) {
    server_ = std::string(trimRight(server, '/'));
    keeping_ = true;
    if (boot != 0 && file.boot != 0 && std::abs(boot - file.boot) > kRestartSlack) {
      for (auto& [name, c] : file.components) {
        if (c.state == "failed" || c.state == "reboot_required") {
          c = CompState{.state = "broken", .error = c.error, .force = c.force, .takeover = c.takeover};
          log::info("component: retrying after a Windows restart", {{"component", name}});
        } else if (c.state == "off" && (c.prev == "failed" || c.prev == "reboot_required")) {
          c = CompState{.state = "off", .error = c.error, .prev = "broken"};
        }
      }
    }
    file.boot = boot;
    return true;
  });
}

Task<void> Keeper::KeepComponents(Context ctx, std::string server) {
  if (catalogue_.empty() || path_.empty()) co_return;
  auto load = [this, server] { start(server); };
  // Loading must finish before the first pass, which compares the installer's stamp with the one
  // in the file.
  co_await offload(load);
  using namespace asio::experimental::awaitable_operators;
  while (!ctx.done()) {
    const bool installerBusy = co_await pass(ctx);
    // Another installation is usually short, so the next look comes sooner.
    const timing::Duration pause = installerBusy ? 10s : 60s;
    co_await (sleepFor(ctx, pause) ||
              wakeCh_.async_receive(asio::as_tuple(asio::use_awaitable)));
  }
}

void Keeper::newStampLocked(const std::string& stamp) {
  // A new stamp of the same release forces the install: "a 1.4" to "b 1.4" does, "a 1.4" to "b
  // 1.5" does not, and neither does the first stamp ever seen.
  const bool force = !file_.stamp.empty() && releaseOf(file_.stamp) == releaseOf(stamp);
  file_.stamp = stamp;
  for (const Component& c : catalogue_) {
    const CompState old = file_.components[c.name];
    CompState fresh{.force = force, .takeover = old.takeover, .pend = true};
    // A new stamp does not restart Windows, so a component waiting for that keeps its state, also
    // when it is switched off meanwhile.
    if (old.state == "reboot_required") {
      fresh.state = old.state;
      fresh.error = old.error;
    } else if (old.state == "off" && old.prev == "reboot_required") {
      fresh.state = old.state;
      fresh.prev = old.prev;
      fresh.error = old.error;
    }
    file_.components[c.name] = fresh;
  }
}

Task<bool> Keeper::pass(Context ctx) {
  auto readStamp = [this] {
    const std::string stamp = host_->installationStamp();
    change([&](compstate::File& file) {
      if (stamp.empty() || stamp == file.stamp) return false;
      newStampLocked(stamp);
      return true;
    });
  };
  co_await offload(readStamp);

  std::atomic<bool> installerBusy{false};
  TaskGroup parallel(executor_, "component keeper");
  for (const Component& c : catalogue_) {
    if (!c.usb) parallel.spawn("care for " + c.name, careAndMark(ctx, c, installerBusy));
  }
  for (const Component& c : catalogue_) {
    if (ctx.done()) break;
    if (!c.usb) continue;
    const bool busy = co_await care(ctx, c);
    if (busy) installerBusy = true;
  }
  co_await parallel.join();
  if (ctx.done() || installerBusy) co_return true;

  auto markChecked = [this] {
    change([](compstate::File& file) {
      if (file.checked == file.stamp) return false;
      file.checked = file.stamp;
      return true;
    });
  };
  co_await offload(markChecked);
  co_return false;
}

// g++ 12 miscompiles a co_await inside a condition: each result is taken into a variable first.
Task<void> Keeper::careAndMark(Context ctx, const Component& c, std::atomic<bool>& installerBusy) {
  const bool busy = co_await care(ctx, c);
  if (busy) installerBusy = true;
}

Task<void> Keeper::record(const std::string& name, CompState rec, Tell tell) {
  auto store = [this, name, rec] {
    return change([&](compstate::File& file) {
      CompState& current = file.components[name];
      if (current == rec) return false;
      current = rec;
      return true;
    });
  };
  const bool changed = co_await offload(store);
  if (!changed || tell == Tell::nobody) co_return;
  Notify notify;
  {
    std::lock_guard lock(mu);
    notify = notify_;
  }
  if (notify) co_await notify(tell == Tell::failed);
}

Task<void> Keeper::Retry() {
  auto reset = [this] {
    change([](compstate::File& file) {
      for (auto& [name, c] : file.components) {
        if (c.state.empty() || c.state == "reboot_required" || c.state == "off") continue;
        c = CompState{.state = "broken",
                      .error = c.error,
                      .force = c.state == "damaged",
                      .takeover = c.state == "foreign"};
      }
      return true;
    });
  };
  co_await offload(reset);
  wake();
}

Task<void> Keeper::SetOff(std::map<std::string, bool> off) {
  auto apply = [this, off] {
    return change([&](compstate::File& file) {
      bool changed = false;
      for (const auto& [name, turnedOff] : off) {
        const bool wasOff = file.off.count(name) > 0;
        if (turnedOff == wasOff) continue;
        if (turnedOff) {
          file.off[name] = true;
        } else {
          file.off.erase(name);
        }
        changed = true;
      }
      return changed;
    });
  };
  const bool changed = co_await offload(apply);
  if (changed) wake();
}

bool Keeper::isOff(const std::string& name) const {
  std::lock_guard lock(mu);
  return file_.off.count(name) > 0;
}

std::map<std::string, std::string> Keeper::States() const {
  std::lock_guard lock(mu);
  std::map<std::string, std::string> out;
  for (const auto& [name, c] : file_.components) {
    if (c.state.empty()) continue;
    // These three states are sent without their error text; others read like "failed: " followed
    // by the error.
    const bool bare = c.state == "off" || c.state == "installing" || c.state == "reboot_required";
    out[name] = bare ? c.state : c.state + ": " + c.error;
  }
  return out;
}

compstate::File Keeper::snapshot() const {
  std::lock_guard lock(mu);
  return file_;
}

std::vector<std::pair<std::string, Handler>> Keeper::handlers() {
  return {{std::string(proto::type::kComponentsRepair),
           [this](Context, proto::Msg) -> Task<void> { co_await Retry(); }}};
}

Task<void> Keeper::addToHello(proto::Msg& hello) {
  // Info that is already there is kept, and only its Components are replaced.
  if (!hello.Info) hello.Info.emplace();
  hello.Info->Components = States();
  co_return;
}

Task<void> Keeper::welcome(const proto::Msg&, const AccountSettings& settings) {
  // Settings not yet marked as welcomed leave the saved switches untouched.
  if (!settings.welcomed) co_return;
  // Named: g++ 12 cannot build a braced map of text literals inside a co_await.
  std::map<std::string, bool> off{{"exporter", settings.exporterOff}, {"importer", settings.importerOff}};
  co_await SetOff(std::move(off));
}

}  // namespace dorv::agent
