#pragma once

// The text lines a LAN dialer sends right after the TLS handshake, and the listener's answer:
// "DORV-LAN1 <session> <key>\n" asks for a session's stream, "DORV-PROBE1 <token>\n" proves to
// the server that this computer is reachable; "OK\n" accepts, a closed connection refuses.

#include <string>
#include <string_view>
#include <variant>

#include "base/async.h"
#include "base/result.h"
#include "net/stream.h"

namespace dorv::agent::lan {

extern const Error kLineTooLong;  // "line too long"
extern const Error kBadHello;     // "bad hello"

// Bytes read for one hello, its line feed included: 159 before the line feed at most.
inline constexpr size_t kHelloLimit = 160;
inline constexpr std::string_view kAccepted = "OK\n";

struct SessionHello {
  std::string session;
  std::string key;
};
struct ProbeHello {
  std::string token;
};
using Hello = std::variant<SessionHello, ProbeHello>;

// One line without its line feed, read a byte at a time so nothing after it is taken from the
// stream; kLineTooLong when `limit` bytes came without a line feed.
Task<Result<std::string>> readLine(net::Stream& s, size_t limit);

// A probe hello, or a session hello whose id and key are both lower-case hexadecimal of 32 to
// 64 characters (text after the key is ignored); kBadHello otherwise.
Result<Hello> parseHello(std::string_view line);

std::string sessionHelloLine(std::string_view session, std::string_view key);

// "^[0-9a-f]{32,64}$"
bool isLanHex(std::string_view s);

// The key a dialer sent against the export's: a stored key of 32 characters or more, the same
// length, and all bytes compared whatever differs.
bool keyMatches(std::string_view stored, std::string_view given);

}  // namespace dorv::agent::lan
