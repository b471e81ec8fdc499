#include "app/tray/tray_status.h"

#include <fmt/format.h>

#include "app/tray/tray_texts.h"
#include "base/json.h"

namespace dorv::tray {

namespace {

int rank(std::string_view state) {
  if (state == "installing") return 1;
  if (state == "reboot_required") return 2;
  if (state == "broken" || state == "foreign") return 3;
  if (state == "damaged" || state == "failed") return 4;
  return 0;
}

std::string stateWord(std::string_view agent) {
  if (agent == "running") return std::string(text::kRunning);
  if (agent == "stopped") return std::string(text::kStopped);
  if (agent == "missing") return std::string(text::kMissing);
  return std::string(text::kUnavailable);
}

std::string xmlEscaped(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      case '\n': out += "&#10;"; break;
      case '\r': out += "&#13;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::string compSummary(const compstate::Components& components) {
  std::string worst;
  for (const auto& [name, c] : components) {
    if (rank(c.state) > rank(worst)) worst = c.state;
  }
  return worst;
}

bool usbWarning(const compstate::Components& components) {
  for (const auto& [name, c] : components) {
    if (c.state == "installing" && c.stage == "warn") return true;
  }
  return false;
}

StatusView statusView(std::string_view agent, std::string_view summary) {
  const std::string word = stateWord(agent);
  StatusView view;
  view.statusTitle = "Агент: " + word;
  view.tooltip = "Linkvane — агент " + word;
  if (summary == "installing") {
    view.componentsTitle = std::string(text::kComponentsInstalling);
  } else if (summary == "reboot_required") {
    view.componentsTitle = std::string(text::kRebootToFinish);
    view.tooltip += text::kRebootTip;
  } else if (!summary.empty()) {
    view.componentsTitle = std::string(text::kComponentsFailed);
    view.tooltip += text::kComponentsFailedTip;
  }
  view.activeIcon = agent == "running" && summary != "failed";
  return view;
}

DeviceRequest parseRequest(std::string_view text) {
  DeviceRequest request;
  if (json::decode(text, request)) return {};
  return request;
}

std::optional<Toast> requestToast(const DeviceRequest& request) {
  if (request.ID.empty()) return std::nullopt;
  if (request.Kind == "files_open") {
    return Toast{"«" + request.Device + "» забирают",
                 fmt::format("На нём открыты файлы. Сохраните их: через {} с устройство отключится, "
                             "несохранённое в программах пропадёт.",
                             request.Secs)};
  }
  return Toast{"«" + request.From + "» просит устройство",
               "«" + request.Device + "» сейчас подключено к этому компьютеру. Откройте " +
                   std::string(text::kProduct) + ", чтобы разрешить."};
}

std::string toastXml(const Toast& toast) {
  return "<toast><visual><binding template=\"ToastGeneric\"><text>" + xmlEscaped(toast.title) + "</text><text>" +
         xmlEscaped(toast.body) + "</text></binding></visual></toast>";
}

}  // namespace dorv::tray
