/*
 * Draws up to three different program names from free text, in the order they first appear.
 * vetoApps cuts the text at white space, bareName trims each word and isProgram decides whether it
 * counts.
 */
#include "agent/tools/veto_apps.h"

#include <algorithm>
#include <cctype>

namespace dorv::agent::tools {
namespace {

constexpr size_t kMaxNames = 3;
constexpr size_t kMaxNameLength = 64;

// The cast is needed because isspace is undefined for negative char values, which non-ASCII bytes
// can be.
bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// The program name a word of the veto text stands for: trailing punctuation off, folder off.
std::string_view bareName(std::string_view word) {
  // Punctuation goes first so that the name ends in its extension: "C:\Apps\notes.exe", becomes
  // notes.exe.
  while (!word.empty() && std::string_view(".,;:'\"").find(word.back()) != std::string_view::npos) {
    word.remove_suffix(1);
  }
  const auto slash = word.find_last_of("\\/");
  if (slash != std::string_view::npos) word.remove_prefix(slash + 1);
  return word;
}

bool isProgram(std::string_view name) {
  // "System" has no extension and must match exactly, while ".exe" matches in any letter case.
  if (name == "System") return true;
  constexpr std::string_view exe = ".exe";
  if (name.size() < exe.size()) return false;
  return std::equal(exe.begin(), exe.end(), name.end() - exe.size(),
                    [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
}

}  // namespace

std::vector<std::string> vetoApps(std::string_view text) {
  std::vector<std::string> names;
  size_t at = 0;
  while (names.size() < kMaxNames) {
    while (at < text.size() && isSpace(text[at])) ++at;
    if (at == text.size()) break;
    size_t end = at;
    while (end < text.size() && !isSpace(text[end])) ++end;
    const auto name = bareName(text.substr(at, end - at));
    // Moved on before the checks, or a skipped word would be read again without end.
    at = end;
    if (!isProgram(name) || name.size() > kMaxNameLength) continue;
    if (std::find(names.begin(), names.end(), name) != names.end()) continue;
    names.emplace_back(name);
  }
  return names;
}

}  // namespace dorv::agent::tools
