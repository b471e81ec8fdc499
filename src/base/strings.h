#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace dorv {

// ASCII-only case mapping: identifiers, codes and keys, never user text.
std::string toLower(std::string_view s);
std::string toUpper(std::string_view s);
bool equalFold(std::string_view a, std::string_view b);

bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);
std::string_view trimRight(std::string_view s, char c);
std::string_view trimSpace(std::string_view s);
std::vector<std::string> split(std::string_view s, char sep);
// The words between runs of ASCII white space.
std::vector<std::string> fields(std::string_view s);

// A double-quoted, escaped text (the %q of messages): "a\"b\n".
std::string quote(std::string_view s);
void appendQuoted(std::string& out, std::string_view s);

// Length of the valid UTF-8 sequence starting at s[i], or 0 when the bytes there are not one.
size_t utf8SequenceLength(std::string_view s, size_t i);
bool isValidUtf8(std::string_view s);

}  // namespace dorv
