#include "app/tray/setup_screen.h"

#include <chrono>

#include "app/tray/local_facts.h"
#include "app/tray/tray_icons.h"
#include "base/clock.h"
#include "compstate/screen.h"
#include "platform/host.h"

namespace dorv::tray {

namespace {

// Unix seconds that move with the agent's clock from the window's opening on.
class WallClock {
 public:
  int64_t now() const {
    return wallAtStart_ + std::chrono::duration_cast<std::chrono::seconds>(timing::now() - clockAtStart_).count();
  }

 private:
  int64_t wallAtStart_ =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  timing::TimePoint clockAtStart_ = timing::now();
};

}  // namespace

Result<std::unique_ptr<plat::SetupWindow>> setupScreen(std::function<bool()> ready, const PageAddress& page) {
  plat::SetupOptions options{
      .title = "Linkvane",
      .width = kWindowWidth,
      .height = kWindowHeight,
      .build =
          [clock = WallClock()] {
            const compstate::Parsed file = compstate::readComponents(dataDir());
            const std::string agent = agentState();
            const bool agentOk = agent != "stopped" && agent != "missing";
            return compstate::Build(file.stamp, file.checked, file.components, agentOk, uiRussian(), clock.now());
          },
      .ready = std::move(ready),
      .browser = [&page] { shellOpen(page.pageURL()); },
      .icon = activeIco(),
  };
  return plat::host().gui->openSetupWindow(std::move(options));
}

}  // namespace dorv::tray
