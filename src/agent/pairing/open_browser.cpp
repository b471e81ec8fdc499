#include "agent/pairing/open_browser.h"

#include "platform/host.h"

namespace dorv::agent::pairing {

Error openBrowser(const std::string& url) {
  auto started = plat::host().runner->spawnDetached(plat::systemExe("rundll32.exe"), {"url.dll,FileProtocolHandler", url});
  return started ? Error() : started.error();
}

}  // namespace dorv::agent::pairing
