// The first line a LAN peer sends after TLS: a session hello or a probe hello. A session hello
// is accepted only with hexadecimal id and key, and the line the dialer writes for them reads
// back the same; a probe hello keeps its token without the white space around it.

#include <variant>

#include "agent/lan/hello_line.h"
#include "base/strings.h"
#include "fuzz_input.h"

using namespace dorv;
using namespace dorv::agent::lan;
using dorv::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto hello = parseHello(line);
  if (!hello) return 0;
  if (auto* session = std::get_if<SessionHello>(&*hello)) {
    require(isLanHex(session->session) && isLanHex(session->key));
    std::string written = sessionHelloLine(session->session, session->key);
    require(written.size() <= kHelloLimit && written.back() == '\n');
    auto again = parseHello(std::string_view(written).substr(0, written.size() - 1));
    require(again.ok());
    auto* same = std::get_if<SessionHello>(&*again);
    require(same && same->session == session->session && same->key == session->key);
    require(keyMatches(session->key, session->key));
  } else {
    const std::string& token = std::get<ProbeHello>(*hello).token;
    require(trimSpace(token) == token);
  }
  return 0;
}
