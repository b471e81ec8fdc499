/*
 * Splits a command line into words and builds one from words, under the Windows rules where
 * backslashes are special only before a double quote. splitCommandLine takes the program word
 * first, by simpler rules, then loops over the arguments. joinCommandLine works the other way and
 * passes arguments through quoteArg.
 */
#include "platform/command_line.h"

namespace dorv::plat {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The program word: up to the closing quote when quoted, else up to the first blank;
// backslashes are plain characters here.
size_t takeProgram(std::string_view line, std::vector<std::string>& out) {
  size_t i = 0;
  std::string word;
  if (!line.empty() && line[0] == '"') {
    size_t end = line.find('"', 1);
    if (end == std::string_view::npos) end = line.size();
    // For `"a b" c` the quote is found at 4, the word is `a b` and scanning resumes at 5. An
    // unclosed quote takes the rest of the line.
    word = line.substr(1, end - 1);
    i = end < line.size() ? end + 1 : end;
  } else {
    while (i < line.size() && !isBlank(line[i])) word += line[i++];
  }
  out.push_back(std::move(word));
  return i;
}

}  // namespace

std::vector<std::string> splitCommandLine(std::string_view line) {
  std::vector<std::string> out;
  if (line.empty()) return out;
  size_t i = takeProgram(line, out);
  while (true) {
    while (i < line.size() && isBlank(line[i])) ++i;
    if (i >= line.size()) break;
    std::string word;
    bool quoted = false;
    while (i < line.size() && (quoted || !isBlank(line[i]))) {
      if (line[i] == '\\') {
        size_t n = 0;
        while (i < line.size() && line[i] == '\\') ++n, ++i;
        if (i < line.size() && line[i] == '"') {
          // Three backslashes and a quote give one backslash and a literal quote; two give one
          // backslash, and the quote toggles.
          word.append(n / 2, '\\');
          if (n % 2 == 1) {
            word += '"';
            ++i;
          }
          // An even run leaves the quote to toggle quoting below.
        } else {
          word.append(n, '\\');
        }
        continue;
      }
      if (line[i] == '"') {
        if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          word += '"';  // "" inside quotes is one literal quote
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      word += line[i++];
    }
    // Pushed even when empty, so `""` yields an empty argument.
    out.push_back(std::move(word));
  }
  return out;
}

std::string quoteArg(std::string_view arg) {
  // An empty argument must be quoted, or it would vanish when split.
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Doubles the run and adds one to escape the quote: `a\"b` gets three backslashes before its
      // quote.
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  // The closing quote follows, so a trailing run is doubled to keep it from escaping that quote.
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

std::string joinCommandLine(std::string_view program, const std::vector<std::string>& args) {
  std::string line = program.find_first_of(" \t") == std::string_view::npos
                         ? std::string(program)
                         : "\"" + std::string(program) + "\"";
  for (const std::string& a : args) line += " " + quoteArg(a);
  return line;
}

}  // namespace dorv::plat
