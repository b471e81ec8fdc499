#pragma once

// Helpers shared by the fuzzers: how an input is cut into parts, and how a broken property
// stops the run.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace dorv::fuzz {

// Separates the parts of an input that feeds several parsers at once (ASCII "record
// separator", which none of the texts carries).
inline constexpr char kPartSeparator = '\x1e';

// The input cut at each separator into at most `n` parts; the last part keeps the rest. Parts
// that are missing are empty.
inline std::vector<std::string_view> parts(const uint8_t* data, size_t size, size_t n) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> out;
  while (out.size() + 1 < n) {
    size_t cut = rest.find(kPartSeparator);
    if (cut == std::string_view::npos) break;
    out.push_back(rest.substr(0, cut));
    rest = rest.substr(cut + 1);
  }
  out.push_back(rest);
  out.resize(n);
  return out;
}

// A property the parser must keep was broken: libFuzzer records the input as a crash.
[[noreturn]] inline void violated() { __builtin_trap(); }

inline void require(bool property) {
  if (!property) violated();
}

}  // namespace dorv::fuzz
