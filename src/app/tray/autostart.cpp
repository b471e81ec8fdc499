#include "app/tray/autostart.h"

#include "platform/host.h"

namespace dorv::tray {

namespace {

constexpr const char* kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const char* kRunValue = "DORV";
constexpr const char* kOwnKey = "Software\\Kestram\\DORV";
constexpr const char* kInitValue = "AutostartInit";

plat::Registry& registry() { return *plat::host().registry; }

}  // namespace

bool autostartOn() {
  auto value = registry().get(plat::Hive::CurrentUser, kRunKey, kRunValue);
  return value && *value && (*value)->type == plat::RegValue::Type::Sz;
}

Error setAutostart(bool on) {
  if (on) {
    auto exe = plat::host().env->exePath();
    if (!exe) return exe.error();
    return registry().set(plat::Hive::CurrentUser, kRunKey, kRunValue, plat::RegValue::ofSz("\"" + *exe + "\" --tray"));
  }
  Error err = registry().deleteValue(plat::Hive::CurrentUser, kRunKey, kRunValue);
  return err.isSys(plat::win::kFileNotFound) ? Error() : err;
}

void defaultAutostart() {
  auto done = registry().get(plat::Hive::CurrentUser, kOwnKey, kInitValue);
  if (!done) return;
  if (*done && (*done)->type == plat::RegValue::Type::Dword) return;
  if (!setAutostart(true)) {
    (void)registry().set(plat::Hive::CurrentUser, kOwnKey, kInitValue, plat::RegValue::ofDword(1));
  }
}

}  // namespace dorv::tray
