#include "app/tray/client_window.h"

#include <mutex>

#include "app/tray/local_facts.h"
#include "app/tray/setup_screen.h"
#include "base/log.h"
#include "base/paths.h"
#include "platform/host.h"

namespace dorv::tray {

namespace {

constexpr const char* kRuntimeKey = "Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
constexpr int kShowNormal = 1;

bool holdsVersion(plat::Hive hive, const std::string& key) {
  auto pv = plat::host().registry->get(hive, key, "pv");
  if (!pv || !*pv || (*pv)->type != plat::RegValue::Type::Sz) return false;
  return !(*pv)->sz.empty() && (*pv)->sz != "0.0.0.0";
}

}  // namespace

bool webviewPresent() {
  const std::string key = std::string("SOFTWARE\\") + kRuntimeKey;
  const std::string wow = std::string("SOFTWARE\\WOW6432Node\\") + kRuntimeKey;
  return holdsVersion(plat::Hive::LocalMachine, wow) || holdsVersion(plat::Hive::LocalMachine, key) ||
         holdsVersion(plat::Hive::CurrentUser, key);
}

bool pageReady() {
  if (!webviewPresent()) return false;
  const auto components = readComponents();
  auto webview = components.find("webview");
  if (webview != components.end() && webview->second.state == "installing") {
    const std::string agent = agentState();
    return agent == "stopped" || agent == "missing";
  }
  return true;
}

void runClientWindow(WindowParts parts) {
  std::future<void> probe;
  std::unique_ptr<plat::SetupWindow> setup;
  if (!pageReady()) {
    // It closes once the page can be shown and the server's probe, started then, has ended.
    auto opened = setupScreen(
        [&] {
          if (!probe.valid()) {
            if (!pageReady()) return false;
            probe = parts.checkMain();
          }
          return probe.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        },
        parts.page);
    if (opened) {
      setup = std::move(*opened);
    } else {
      log::warn("no setup window", {{"err", opened.error()}});
    }
  }
  if (!setup) {
    parts.checkMain().wait();
  } else {
    parts.slot.set(setup->handle());
    setup->show(kShowNormal);
    if (!setup->wait()) {
      parts.slot.set(WindowSlot::kNone);
      return;
    }
  }
  const std::string first = parts.page.pageURL();
  plat::WebViewOptions options{.title = "Linkvane", .width = kWindowWidth, .height = kWindowHeight,
                               .userDataDir = joinPath(userDir(), "WebView2")};
  auto created = plat::host().gui->createWebView(options);
  if (!created) {
    log::info("no browser control, the page opens in the browser", {{"err", created.error()}});
    setup.reset();
    shellOpen(first);
    parts.slot.set(WindowSlot::kNone);
    return;
  }
  plat::WebView& view = **created;
  view.setMinSize(kWindowWidth, kWindowHeight);
  const Bridge& bridge = parts.bridge;
  (void)view.bind("dorvNative", [&bridge](const std::string& command, const std::string& argument) {
    return bridge.call(command, argument);
  });
  parts.slot.set(view.handle());
  (void)view.navigate(first);
  if (setup) {
    setup->handTo(view.handle());
    setup.reset();
  }

  // The page follows the agent: from the pairing page to the computer's once it is paired, and
  // to another server when the agent moves.
  std::mutex mu;
  std::string last = first;
  const PageAddress& page = parts.page;
  auto stopPolling = parts.every2s([&] {
    const std::string now = page.pageURL();
    std::lock_guard lock(mu);
    if (now == last) return;
    last = now;
    view.dispatch([&view, now] { (void)view.navigate(now); });
  });
  view.run();
  stopPolling();
  created->reset();
  parts.slot.set(WindowSlot::kNone);
}

}  // namespace dorv::tray
