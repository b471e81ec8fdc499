/*
 * Prints the pairing prompt: the link built from server and code, further links when the server's
 * host has a replacement, then the code itself. Each text is picked in English or Russian by the
 * flag passed in.
 */
#include "app/console/show_code.h"

#include "base/strings.h"
#include "base/url.h"
#include "platform/host.h"
#include "proto/build_settings.h"
#include "proto/servers.h"

namespace dorv::app {

namespace {

// The line character takes several bytes in UTF-8, so it is appended as a string 56 times rather
// than repeated as one char.
std::string rule() {
  std::string line;
  for (int i = 0; i < 56; ++i) line += "─";
  return line;
}

std::string pairLink(std::string_view base, const std::string& code) {
  return std::string(trimRight(base, '/')) + "/pair?code=" + code;
}

}  // namespace

std::string bold(const std::string& text) {
  if (!plat::host().sysInfo->stdoutIsConsole()) return text;
  return "\x1b[1m" + text + "\x1b[0m";
}

void showCode(std::ostream& out, const std::string& server, const std::string& code, bool russian) {
  auto tr = [russian](const char* en, const char* ru) { return russian ? ru : en; };
  out << "\n  " << rule() << "\n\n";
  out << "   " << tr("Open in a browser and confirm this computer:", "Откройте в браузере и подтвердите этот компьютер:")
      << "\n\n";
  out << "     " << bold(pairLink(server, code)) << "\n\n";
  auto url = parseUrl(server);
  // A server that does not parse, or a host without a replacement, skips both extra links.
  if (auto failover = url ? proto::LegacyReplacement(url->host) : std::nullopt) {
    out << "   " << tr("If it does not open:", "Если не открывается:") << " " << pairLink(*failover, code) << "\n";
    out << "   " << tr("or:", "или:") << " " << pairLink(proto::kThirdServer, code) << "\n\n";
  }
  out << "   " << tr("Code:", "Код:") << "  " << bold(code) << "\n\n";
  out << "  " << rule() << "\n";
  out << tr("  Waiting for confirmation… (Ctrl+C to quit, the code stays valid)",
            "  Ждём подтверждения… (Ctrl+C — выйти, код останется в силе)")
      << "\n";
}

}  // namespace dorv::app
