#include "agent/sessions/usbipd_port.h"

#include <charconv>

#include "base/log.h"
#include "platform/host.h"

namespace dorv::agent {

std::string usbipdPort() {
  constexpr const char* kDefault = "3240";
  auto port = plat::host().env->getenv("DORV_USBIPD_PORT");
  if (!port || port->empty()) return kDefault;
  int value = 0;
  auto [end, ec] = std::from_chars(port->data(), port->data() + port->size(), value);
  if (ec != std::errc() || end != port->data() + port->size() || value < 1 || value > 65535) {
    log::warn("DORV_USBIPD_PORT is no port number, using 3240", {{"value", *port}});
    return kDefault;
  }
  return *port;
}

}  // namespace dorv::agent
