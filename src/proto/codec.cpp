/*
 * Converts control messages and the two probe documents to JSON text and back, driven by the
 * fields() of each record. Decoding starts from a value-initialised record, and a failure returns
 * the error alone, without the partly filled record.
 */
#include "proto/codec.h"

namespace dorv::proto {
namespace {

template <class R>
Result<R> decodeAs(std::string_view text) {
  R out{};
  if (Error err = json::decode(text, out)) return err;
  return out;
}

}  // namespace

std::string encode(const Msg& m) { return json::encode(m); }
std::string encode(const ProbeAsk& a) { return json::encode(a); }
std::string encode(const ProbeResult& r) { return json::encode(r); }

Result<Msg> decode(std::string_view text) { return decodeAs<Msg>(text); }
Result<ProbeAsk> decodeProbeAsk(std::string_view text) { return decodeAs<ProbeAsk>(text); }
Result<ProbeResult> decodeProbeResult(std::string_view text) {
  return decodeAs<ProbeResult>(text);
}

}  // namespace dorv::proto
