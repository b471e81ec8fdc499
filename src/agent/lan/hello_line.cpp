#include "agent/lan/hello_line.h"

#include <algorithm>
#include <vector>

#include "base/crypto.h"
#include "base/strings.h"

namespace dorv::agent::lan {

const Error kBadHello = Error::make("bad hello");

namespace {

constexpr std::string_view kSessionWord = "DORV-LAN1";
constexpr std::string_view kProbePrefix = "DORV-PROBE1 ";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Up to `n` words separated by white space.
std::vector<std::string_view> words(std::string_view line, size_t n) {
  // Collecting stops at `n` words, so parseHello ignores text after the third.
  std::vector<std::string_view> out;
  size_t i = 0;
  while (out.size() < n) {
    while (i < line.size() && isSpace(line[i])) ++i;
    if (i == line.size()) break;
    size_t start = i;
    while (i < line.size() && !isSpace(line[i])) ++i;
    out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

Result<Hello> parseHello(std::string_view line) {
  // Probes are tested first because their line does not have the three-word form.
  if (startsWith(line, kProbePrefix)) {
    return Hello(ProbeHello{std::string(trimSpace(line.substr(kProbePrefix.size())))});
  }
  auto w = words(line, 3);
  if (w.size() != 3 || w[0] != kSessionWord || !isLanHex(w[1]) || !isLanHex(w[2])) {
    return kBadHello;
  }
  return Hello(SessionHello{std::string(w[1]), std::string(w[2])});
}

std::string sessionHelloLine(std::string_view session, std::string_view key) {
  return std::string(kSessionWord) + " " + std::string(session) + " " + std::string(key) + "\n";
}

bool isLanHex(std::string_view s) {
  return s.size() >= 32 && s.size() <= 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool keyMatches(std::string_view stored, std::string_view given) {
  // The length test keeps an empty or short stored key from matching an equally short given one.
  return stored.size() >= 32 && constantTimeEqual(asBytes(stored), asBytes(given));
}

}  // namespace dorv::agent::lan
