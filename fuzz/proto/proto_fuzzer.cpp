// Control messages from the server, and the probe documents: what decodes encodes to the same
// meaning (encode, decode, encode gives the same bytes), whatever the letter case of the keys
// and whatever unknown keys come along.
//
// Input: one byte choosing the document (message, probe ask, probe result), then its text.

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "fuzz_input.h"
#include "proto/codec.h"

using namespace dorv;
using dorv::fuzz::require;
using Node = nlohmann::json;

namespace {

// The top-level keys (all field names) in upper case, and keys no record knows.
std::string refolded(std::string_view encoded) {
  Node tree = Node::parse(encoded);
  Node out = Node::object();
  for (auto it = tree.begin(); it != tree.end(); ++it) out[toUpper(it.key())] = it.value();
  out["Unknown_Key"] = Node::object({{"type", "not this"}});
  out["zz"] = nullptr;
  return out.dump();
}

template <class R, class Decode>
void roundTrip(std::string_view text, Decode decode) {
  auto first = decode(text);
  if (!first) return;
  const std::string encoded = proto::encode(static_cast<const R&>(*first));
  auto second = decode(encoded);
  require(second.ok() && proto::encode(static_cast<const R&>(*second)) == encoded);
  auto folded = decode(refolded(encoded));
  require(folded.ok() && proto::encode(static_cast<const R&>(*folded)) == encoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      roundTrip<proto::Msg>(text, [](std::string_view t) { return proto::decode(t); });
      break;
    case 1:
      roundTrip<proto::ProbeAsk>(text, [](std::string_view t) { return proto::decodeProbeAsk(t); });
      break;
    case 2:
      roundTrip<proto::ProbeResult>(text, [](std::string_view t) { return proto::decodeProbeResult(t); });
      break;
  }
  return 0;
}
