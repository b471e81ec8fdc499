/*
 * Reads a port override from the environment, falling back to the caller's port unless the whole
 * text is a number from 1 to 65535.
 */
#include "agent/state/env_port.h"

#include <charconv>
#include <string>

#include "base/log.h"
#include "platform/host.h"

namespace dorv::agent {

uint16_t envPort(const char* variable, uint16_t fallback) {
  auto text = plat::host().env->getenv(variable);
  if (!text || text->empty()) return fallback;
  int value = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  // "80x" parses as 80 but stops before the end, so it is refused, as are "0" and "70000".
  if (ec != std::errc() || end != text->data() + text->size() || value < 1 || value > 65535) {
    log::warn("no port number in the environment, the usual port is used",
              {{"variable", variable}, {"value", *text}, {"port", std::to_string(fallback)}});
    return fallback;
  }
  return static_cast<uint16_t>(value);
}

}  // namespace dorv::agent
