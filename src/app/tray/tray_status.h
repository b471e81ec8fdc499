#pragma once

// What the tray shows, made from what it reads: the agent service's state, the components'
// worst state and the last device request.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "compstate/components_file.h"

namespace dorv::tray {

// The worst component state: installing < reboot_required < broken = foreign < damaged =
// failed; states of equal rank keep the first one met; others (off) count as none.
std::string compSummary(const compstate::Components& components);

// True when a component installs and is at its USB warning.
bool usbWarning(const compstate::Components& components);

struct StatusView {
  std::string statusTitle;
  std::string tooltip;
  std::optional<std::string> componentsTitle;  // hidden when empty
  bool activeIcon = false;
};

// `agent` as agentState gives it: "running", "stopped", "missing" or "unknown".
StatusView statusView(std::string_view agent, std::string_view summary);

// The last "device.request" as request.json holds it; all empty when unreadable.
struct DeviceRequest {
  std::string ID, From, Device, Kind;
  int64_t Secs = 0;
  template <class V>
  void fields(V& v) {
    v("id", ID);
    v("from", From);
    v("device", Device);
    v("kind", Kind);
    v("secs", Secs);
  }
};

DeviceRequest parseRequest(std::string_view text);

struct Toast {
  std::string title, body;
};

// The toast announcing `request`; none for an empty id.
std::optional<Toast> requestToast(const DeviceRequest& request);

// The toast's XML for the notification manager: title and body escaped, line ends as character
// references.
std::string toastXml(const Toast& toast);

}  // namespace dorv::tray
