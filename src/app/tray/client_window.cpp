#include "app/tray/client_window.h"

#include <mutex>

#include "app/tray/local_facts.h"
#include "base/log.h"
#include "base/paths.h"
#include "platform/host.h"

namespace dorv::tray {

namespace {

constexpr const char* kRuntimeKey = "Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
constexpr int kWidth = 1060, kHeight = 720;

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
  // The setup window that stands in while the page is not ready is not made here: without it
  // the window waits for the server's probe and goes on.
  parts.checkMain();
  const std::string first = parts.page.pageURL();
  plat::WebViewOptions options{.title = "Linkvane", .width = kWidth, .height = kHeight,
                               .userDataDir = joinPath(userDir(), "WebView2")};
  auto created = plat::host().gui->createWebView(options);
  if (!created) {
    log::info("no browser control, the page opens in the browser", {{"err", created.error()}});
    shellOpen(first);
    parts.slot.set(WindowSlot::kNone);
    return;
  }
  plat::WebView& view = **created;
  view.setMinSize(kWidth, kHeight);
  const Bridge& bridge = parts.bridge;
  (void)view.bind("dorvNative", [&bridge](const std::string& command, const std::string& argument) {
    return bridge.call(command, argument);
  });
  parts.slot.set(view.handle());
  (void)view.navigate(first);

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
