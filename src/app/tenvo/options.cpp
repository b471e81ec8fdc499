/*
 * Splits the command line into plain words and options in one pass from left to right. Words keep
 * their order for the command to interpret; options fill the result, except colour and language,
 * which are process-wide and change as soon as they are read. The first bad option ends the pass
 * with exit code 2, and what was set before it stays set.
 */
#include "app/tenvo/options.h"

#include <atomic>
#include <charconv>

#include "app/account_api/say.h"
#include "base/strings.h"
#include "platform/host.h"

namespace dorv::app {

namespace {

std::atomic<bool> g_noColor{false};

ExitError usageError(std::string message) { return {2, std::move(message)}; }

std::string formatted(std::string_view english, std::string_view russianText, std::string_view arg) {
  return fmt::format(fmt::runtime(say(english, russianText)), arg);
}

// Whole seconds 1 to 600, or nothing.
std::optional<int> parseTimeout(std::string_view text) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first non-digit, so "15s" is refused by the end check; an empty text,
  // "+5" and a number too large for int fail too.
  if (ec != std::errc() || end != text.data() + text.size() || value < 1 || value > 600) return std::nullopt;
  return value;
}

}  // namespace

bool noColor() { return g_noColor; }

ParsedTenvo parseTenvo(const std::vector<std::string>& words) {
  ParsedTenvo out;
  TenvoOptions& o = out.options;
  // Only switches colour off; an empty NO_COLOR counts as unset.
  if (!plat::host().env->getenv("NO_COLOR").value_or("").empty()) g_noColor = true;
  bool optionsEnded = false;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    // A lone "-" is an ordinary word, and after "--" even "-x" is one.
    if (optionsEnded || word.empty() || word[0] != '-' || word == "-") {
      o.words.push_back(word);
      continue;
    }
    if (word == "--") {
      optionsEnded = true;
      continue;
    }
    size_t eq = word.find('=');
    std::string name = word.substr(0, eq);
    // One dash or two make no difference: "--to=pc" and "-to=pc" both give the name "to" and the
    // value "pc".
    name.erase(0, name.find_first_not_of('-'));
    std::optional<std::string> inlineValue;
    if (eq != std::string::npos) inlineValue = word.substr(eq + 1);
    // A value after "=", or else the next word.
    auto value = [&]() -> std::optional<std::string> {
      if (inlineValue) return inlineValue;
      // Advancing i consumes the word, so the loop does not read it again as a command or option,
      // even if it starts with a dash.
      if (i + 1 < words.size()) return words[++i];
      return std::nullopt;
    };
    auto needsValue = [&] {
      out.error = usageError(formatted("option {} needs a value", "параметру {} нужно значение", "--" + name));
      return out;
    };
    if (name == "json") {
      o.json = true;
    } else if (name == "no-color") {
      g_noColor = true;
    } else if (name == "token-only") {
      o.tokenOnly = true;
    } else if (name == "token-stdin") {
      o.tokenStdin = true;
    } else if (name == "h" || name == "help") {
      // Put in front so it becomes the command: "machines --help" gives the words help, machines.
      o.words.insert(o.words.begin(), "help");
    } else if (name == "V" || name == "version") {
      o.words.insert(o.words.begin(), "version");
    } else if (name == "t" || name == "token") {
      out.error = usageError(say(
          "a token is not passed as an argument (it would stay in the shell history): TENVO_TOKEN or tenvo login --token-stdin",
          "токен не передаётся аргументом (он остался бы в истории оболочки): TENVO_TOKEN или tenvo login --token-stdin"));
      return out;
    } else if (name == "lang") {
      auto v = value();
      if (!v) return needsValue();
      if (*v != "ru" && *v != "en") {
        out.error = usageError(say("--lang: ru or en", "--lang: ru или en"));
        return out;
      }
      // Set during the pass, so the language stays changed even if a later option is refused.
      setRussian(*v == "ru");
    } else if (name == "server") {
      auto v = value();
      if (!v) return needsValue();
      o.server = *v;
    } else if (name == "wait") {
      o.wait = true;
    } else if (name == "to") {
      auto v = value();
      if (!v) return needsValue();
      o.to = *v;
    } else if (name == "timeout") {
      auto v = value();
      if (!v) return needsValue();
      auto seconds = parseTimeout(*v);
      if (!seconds) {
        out.error = usageError(say("--timeout: seconds, 1 to 600", "--timeout: число секунд от 1 до 600"));
        return out;
      }
      o.timeout = std::chrono::seconds(*seconds);
    } else {
      out.error = usageError(formatted("unknown option {} (tenvo help)", "неизвестный параметр {} (tenvo help)", quote(word)));
      return out;
    }
  }
  return out;
}

}  // namespace dorv::app
