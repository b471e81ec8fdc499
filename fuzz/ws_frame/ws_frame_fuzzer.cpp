// A client's bytes as the server's WebSocket reads them: frame after frame, each header
// checked, payloads unmasked and joined into messages, close frames read. Besides not
// crashing:
//   - a header takes no more bytes than it was given, and the header the server writes for
//     its opcode and length reads back as the same;
//   - unmasking piece by piece at any cut gives what unmasking at once gives, and twice gives
//     the payload back;
//   - a close payload the server makes is one it accepts, under 126 bytes.

#include <cstring>

#include "base/strings.h"
#include "fuzz_input.h"
#include "net/server/ws_frame.h"

using namespace dorv;
using namespace dorv::net::server;
using dorv::fuzz::require;

namespace {

void checkWrittenHeader(const frame::Header& h) {
  uint8_t out[frame::kMaxServerHeaderBytes];
  size_t n = frame::writeHeader(out, h.opcode, h.length);
  frame::Header back;
  require(frame::parseHeader(std::string_view(reinterpret_cast<char*>(out), n), back));
  require(back.size == n && back.fin && !back.masked && back.rsv == 0 && back.opcode == h.opcode &&
          back.length == h.length);
}

void checkUnmask(std::string_view payload, const std::array<uint8_t, 4>& mask, size_t cut) {
  std::string whole(payload), pieces(payload);
  frame::unmask(whole.data(), whole.size(), mask);
  cut = payload.empty() ? 0 : cut % payload.size();
  frame::unmask(pieces.data(), cut, mask);
  frame::unmask(pieces.data() + cut, pieces.size() - cut, mask, cut);
  require(whole == pieces);
  frame::unmask(whole.data(), whole.size(), mask);
  require(whole == payload);
}

void checkClose(std::string_view payload) {
  uint16_t code = 0;
  if (!frame::parseClosePayload(payload, code) || code == 0) return;
  std::string made = frame::closePayload(code, payload.substr(2));
  uint16_t again = 0;
  require(made.size() <= frame::kMaxControlPayload && frame::parseClosePayload(made, again) && again == code);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  bool inMessage = false, text = true;
  std::string message;
  for (;;) {
    frame::Header h;
    if (!frame::parseHeader(rest, h)) break;
    require(h.size <= rest.size() && h.size <= frame::kMaxHeaderBytes);
    rest.remove_prefix(h.size);
    checkWrittenHeader(h);
    if (frame::fault(h, inMessage)) break;
    if (h.length > rest.size()) break;
    std::string payload(rest.substr(0, h.length));
    rest.remove_prefix(h.length);
    checkUnmask(payload, h.mask, h.length / 3 + 1);
    frame::unmask(payload.data(), payload.size(), h.mask);
    if (frame::isControl(h.opcode)) {
      require(payload.size() <= frame::kMaxControlPayload);
      if (h.opcode == frame::Opcode::kClose) {
        checkClose(payload);
        break;
      }
      continue;
    }
    if (!inMessage) text = h.opcode == frame::Opcode::kText;
    inMessage = true;
    message += payload;
    if (!h.fin) continue;
    if (text) (void)isValidUtf8(message);
    message.clear();
    inMessage = false;
  }
  return 0;
}
