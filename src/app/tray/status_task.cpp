#include "app/tray/status_task.h"

#include <optional>

#include "app/tray/local_facts.h"
#include "app/tray/tray_icons.h"
#include "app/tray/tray_status.h"
#include "app/tray/tray_texts.h"
#include "base/offload.h"

namespace dorv::tray {

namespace {

using namespace std::chrono_literals;

constexpr auto kCycle = 5s;

struct Reading {
  std::string requestId;
  std::optional<Toast> request;
  bool usbWarning = false;
  std::string agent, summary;
};

Reading read() {
  Reading r;
  const DeviceRequest request = parseRequest(readRequestText());
  r.requestId = request.ID;
  r.request = requestToast(request);
  const compstate::Components components = readComponents();
  r.usbWarning = usbWarning(components);
  r.agent = agentState();
  r.summary = compSummary(components);
  return r;
}

void show(StatusTargets& t, const StatusView& view) {
  t.statusLine->setTitle(view.statusTitle);
  if (view.componentsTitle) {
    t.componentsLine->setTitle(*view.componentsTitle);
    t.componentsLine->show();
  } else {
    t.componentsLine->hide();
  }
  t.tray->setTooltip(view.tooltip);
  t.tray->setIcon(view.activeIcon ? plat::TrayIcon{"active", activeIco()} : plat::TrayIcon{"inactive", inactiveIco()});
}

}  // namespace

Task<void> statusTask(Context life, StatusTargets targets) {
  // A request already there at the start was announced by an earlier run.
  std::string knownRequest = (co_await offload(read)).requestId;
  bool warned = false;
  std::optional<std::pair<std::string, std::string>> shown;  // agent state, summary
  for (;;) {
    const Reading now = co_await offload(read);
    if (now.requestId != knownRequest) {
      knownRequest = now.requestId;
      if (now.request) targets.toast(*now.request);
    }
    if (now.usbWarning && !warned) {
      targets.toast({std::string(text::kUsbWarningTitle), std::string(text::kUsbWarningBody)});
    }
    warned = now.usbWarning;
    if (!shown || shown->first != now.agent || shown->second != now.summary) {
      const bool newlyFailed = now.summary == "failed" && (!shown || shown->second != "failed");
      if (newlyFailed) targets.openWindow();
      show(targets, statusView(now.agent, now.summary));
      shown.emplace(now.agent, now.summary);
    }
    if (co_await sleepFor(life, kCycle)) co_return;
  }
}

}  // namespace dorv::tray
