#include "app/tray/toast.h"

#include "app/tray/local_facts.h"
#include "app/tray/tray_icons.h"
#include "base/files.h"
#include "base/offload.h"
#include "base/paths.h"
#include "platform/host.h"

namespace dorv::tray {

namespace {

using namespace std::chrono_literals;

constexpr auto kShowLimit = 15s;

constexpr const char* kAppIdKey = "Software\\Classes\\AppUserModelId\\DORV.Client";

// The XML comes on standard input, so no text of a toast is ever part of the command line.
constexpr const char* kShowScript =
    "[Console]::InputEncoding = [System.Text.Encoding]::UTF8; "
    "[Windows.Data.Xml.Dom.XmlDocument, Windows.Data.Xml.Dom.XmlDocument, ContentType = WindowsRuntime] | Out-Null; "
    "[Windows.UI.Notifications.ToastNotificationManager, Windows.UI.Notifications, ContentType = WindowsRuntime] "
    "| Out-Null; "
    "$xml = New-Object Windows.Data.Xml.Dom.XmlDocument; "
    "$xml.LoadXml([Console]::In.ReadToEnd()); "
    "[Windows.UI.Notifications.ToastNotificationManager]::CreateToastNotifier('DORV.Client')"
    ".Show([Windows.UI.Notifications.ToastNotification]::new($xml))";

// The icon the notification centre shows beside the program's name.
void registerAppId() {
  const std::string icon = joinPath(userDir(), "icon.png");
  if (!createDirectories(userDir())) {
    const Bytes png = toastPng();
    (void)writeReadable(icon, std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
  }
  auto& registry = *plat::host().registry;
  (void)registry.set(plat::Hive::CurrentUser, kAppIdKey, "DisplayName", plat::RegValue::ofSz("Linkvane"));
  (void)registry.set(plat::Hive::CurrentUser, kAppIdKey, "IconUri", plat::RegValue::ofSz(icon));
}

}  // namespace

Task<void> showToast(Toast toast) {
  // The limit counts from now, time waiting for a thread included.
  const Context limit = Context::background().withTimeout(kShowLimit);
  auto show = [toast = std::move(toast), limit] {
    registerAppId();
    plat::RunRequest run{.program = plat::powershellExe(),
                         .args = {"-NoProfile", "-NonInteractive", "-Command", kShowScript},
                         .timeout = kShowLimit,
                         .stdinData = toastXml(toast)};
    (void)plat::host().runner->run(run, limit);
  };
  // A run whose limit passed while it waited for a thread is never started.
  co_await offload(Lane::Tools, std::move(show));
}

}  // namespace dorv::tray
