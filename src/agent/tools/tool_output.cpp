/*
 * Picks single facts out of printed text: the port of an attach, whether a port is listed, and a
 * version. The functions work on the text alone and keep no state.
 */
#include "agent/tools/tool_output.h"

#include <fmt/format.h>

#include <cctype>

#include "base/strings.h"

namespace dorv::agent::tools {

namespace {

// Empty text is refused, so a blank line is not taken for a port.
bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::optional<int> number(std::string_view digits) {
  // Longer than any port: not a port.
  if (digits.empty() || digits.size() > 9) return std::nullopt;
  // Nine digits are at most 999999999, which fits an int, so stoi cannot throw.
  return std::stoi(std::string(digits));
}

// When no digit follows the phrase, the search moves on to its next occurrence in the line;
// "attached to port 3" gives 3.
std::optional<int> afterPhrase(std::string_view line) {
  constexpr std::string_view kPhrase = "attached to port ";
  for (size_t at = line.find(kPhrase); at != std::string_view::npos;
       at = line.find(kPhrase, at + 1)) {
    std::string_view rest = line.substr(at + kPhrase.size());
    size_t n = 0;
    while (n < rest.size() && std::isdigit(static_cast<unsigned char>(rest[n]))) ++n;
    if (n > 0) return number(rest.substr(0, n));
  }
  return std::nullopt;
}

}  // namespace

std::optional<int> attachedPort(std::string_view output) {
  // Line by line, a line of only a number before a phrase in it: the leftmost match wins.
  for (const std::string& line : split(output, '\n')) {
    std::string_view trimmed = trimSpace(line);
    if (allDigits(trimmed)) return number(trimmed);
    if (auto port = afterPhrase(line)) return port;
  }
  return std::nullopt;
}

bool portListed(std::string_view output, int port, int tcpPort, std::string_view busid) {
  // The port is padded to two digits, so port 3 is looked for as "Port 03:".
  return output.find(fmt::format("Port {:02d}:", port)) != std::string_view::npos &&
         output.find(fmt::format("127.0.0.1:{}/{}", tcpPort, busid)) != std::string_view::npos;
}

std::string versionText(std::string_view output, bool fromVersionCommand) {
  std::string_view v = output;
  if (fromVersionCommand) {
    v = trimSpace(v);
    constexpr std::string_view kName = "usbip (";
    if (startsWith(v, kName)) v.remove_prefix(kName.size());
    if (!v.empty() && v.back() == ')') v.remove_suffix(1);
  }
  // Without a "+" find gives npos and substr keeps the whole text. The cut applies to both
  // commands, the unwrapping above only to `version`.
  return std::string(trimSpace(v.substr(0, v.find('+'))));
}

}  // namespace dorv::agent::tools
