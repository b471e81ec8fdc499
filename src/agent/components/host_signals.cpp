// The Windows facts the keeper asks for, read through the platform host.

#include "agent/components/component.h"

#include "platform/host.h"

namespace dorv::agent {

namespace {

using plat::Hive;
using plat::RegView;

class NativeHostSignals final : public HostSignals {
 public:
  std::string installationStamp() override {
    // Reads the 64-bit registry view whatever the bitness of this process. A failed read and an
    // absent value both give an empty stamp, which the keeper takes as no news.
    auto v = plat::host().registry->get(Hive::LocalMachine, "Software\\Kestram\\DORV", "Stamp", RegView::Reg64);
    return v && *v ? (*v)->sz : "";
  }

  // One sign out of three is enough: either key exists, or file renames are queued for the next
  // boot. A value that cannot be read counts as no sign.
  bool restartPending() override {
    auto& reg = *plat::host().registry;
    for (const char* key : {"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Component Based Servicing\\RebootPending",
                            "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\WindowsUpdate\\Auto Update\\RebootRequired"}) {
      auto exists = reg.keyExists(Hive::LocalMachine, key, RegView::Reg64);
      if (exists && *exists) return true;
    }
    auto renames = reg.get(Hive::LocalMachine, "SYSTEM\\CurrentControlSet\\Control\\Session Manager",
                           "PendingFileRenameOperations", RegView::Reg64);
    return renames && *renames && !(*renames)->multi.empty();
  }

  // Windows Installer holds this global mutex while it runs an installation, so its existence is
  // the test.
  bool installerBusy() override { return plat::host().sysInfo->namedMutexExists("Global\\_MSIExecute"); }

  int64_t bootTime() override { return plat::host().sysInfo->bootTimeUnix(); }
};

}  // namespace

std::shared_ptr<HostSignals> nativeHostSignals() { return std::make_shared<NativeHostSignals>(); }

}  // namespace dorv::agent
