#pragma once

// Reading what usbip-win2 and usbipd-win print.

#include <optional>
#include <string>
#include <string_view>

namespace dorv::agent::tools {

// The virtual port of a successful attach: the first line that holds only a number (terse
// mode), or the number after "attached to port", whichever comes first.
std::optional<int> attachedPort(std::string_view output);

// Whether `usbip port` lists virtual port `port` as imported from 127.0.0.1:<tcpPort>/<busid>.
bool portListed(std::string_view output, int port, int tcpPort, std::string_view busid);

// The bare version from `--version` or `version` output ("usbip (0.9.8.1)" -> "0.9.8.1",
// "5.3.0+42.Sha.abc" -> "5.3.0"). `fromVersionCommand` strips the "usbip (...)" wrapping the
// `version` command prints.
std::string versionText(std::string_view output, bool fromVersionCommand);

}  // namespace dorv::agent::tools
