#pragma once

// Control messages and their embedded documents as compact JSON text.

#include <string>
#include <string_view>

#include "base/result.h"
#include "proto/records.h"

namespace dorv::proto {

std::string encode(const Msg& m);
std::string encode(const ProbeAsk& a);
std::string encode(const ProbeResult& r);

Result<Msg> decode(std::string_view text);
Result<ProbeAsk> decodeProbeAsk(std::string_view text);
Result<ProbeResult> decodeProbeResult(std::string_view text);

}  // namespace dorv::proto
