#include "app/tenvo/tenvo_main.h"

#include <nlohmann/json.hpp>
#include <ostream>
#include <sstream>
#include <thread>

#include "app/account_api/api_client.h"
#include "app/account_api/say.h"
#include "app/tenvo/account_commands.h"
#include "app/tenvo/file_commands.h"
#include "app/tenvo/help.h"
#include "app/tenvo/report.h"
#include "app/tenvo/this_computer.h"
#include "app/tenvo/token_commands.h"
#include "base/strings.h"
#include "proto/build_settings.h"

namespace dorv::app {

namespace {

// The language is chosen at run time, so the format string is not checked at compile time: both
// texts must be valid formats that need no more than the one argument.
ExitError formatted(int code, std::string_view english, std::string_view russianText, std::string_view arg) {
  return {code, fmt::format(fmt::runtime(say(english, russianText)), arg)};
}

ExitError printVersion(const TenvoOptions& o, std::ostream& out) {
  if (o.json) {
    printJSON(out, nlohmann::ordered_json{{"name", "tenvo"}, {"version", proto::kVersion}});
  } else {
    out << "tenvo " << proto::kVersion << "\n";
  }
  return {};
}

// Succeeds whether or not the service runs; its state is in the output, not in the exit code.
ExitError printStatus(const TenvoOptions& o, std::ostream& out) {
  StatusInfo status = localStatus();
  if (o.json) {
    out << json::encode(status, {.indent = 2}) << "\n";
  } else {
    printStatusText(out, status);
  }
  return {};
}

}  // namespace

bool invokedAsTenvo(const std::string& programPath) {
  // Without a separator find_last_of returns npos, and npos + 1 wraps to 0, which keeps the whole
  // string. C:\bin\Tenvo.EXE becomes tenvo.
  std::string base = programPath.substr(programPath.find_last_of("/\\") + 1);
  base = toLower(base);
  if (endsWith(base, ".exe")) base.resize(base.size() - 4);
  return base == "tenvo";
}

ExitError runTenvo(const TenvoOptions& o, std::istream& in, std::ostream& out) {
  // The help text is the same as for "help", but a missing command is a failure with code 2.
  if (o.words.empty()) {
    out << tenvoHelp();
    return {2, say("a command is needed", "нужна команда")};
  }
  const std::string& command = o.words[0];
  std::vector<std::string> args(o.words.begin() + 1, o.words.end());
  if (command == "help") {
    out << tenvoHelp();
    return {};
  }
  if (command == "version") return printVersion(o, out);
  if (command == "completion") {
    if (args.size() != 1 || args[0] != "bash") {
      return formatted(2, "{}: wrong number of arguments (tenvo help)", "{}: неверное число аргументов (tenvo help)", command);
    }
    out << bashCompletion();
    return {};
  }
  if (command == "login") {
    // Without a token on stdin, login polls; the callback's one-second sleep is what makes the
    // loop's counter count seconds.
    if (o.tokenStdin) return saveToken(o, in, out);
    return loginThisComputer(out, [] { std::this_thread::sleep_for(std::chrono::seconds(1)); });
  }
  if (command == "logout") {
    if (o.tokenOnly) return forgetToken(o, out);
    // Swallows the success line of forgetToken, so the user sees the logout message alone; its
    // error is still returned. The computer is unlinked first: if that fails, the saved token is
    // kept.
    std::ostringstream quiet;
    if (ExitError e = logoutThisComputer(out)) return e;
    return forgetToken(o, quiet);
  }
  if (command == "status") return printStatus(o, out);
  if (command == "uninstall") return uninstallThisComputer();
  if (isAccountCommand(command)) return runAccountCommand(o, command, args, out);
  if (command == "files") return runFileCommand(o, args, out);
  if (command == "update" || command == "doctor") {
    return formatted(2, "the {} command is not available yet", "команда {} ещё не готова", command);
  }
  return formatted(2, "unknown command {}", "неизвестная команда {}", quote(command));
}

// An answer whose members have other types than the commands read ends the command with a
// clear error, not an abort.
ExitError runGuarded(const TenvoOptions& o, std::istream& in, std::ostream& out) {
  try {
    return runTenvo(o, in, out);
  } catch (const nlohmann::json::exception& e) {
    return formatted(1, "the server's answer cannot be read: {}", "ответ сервера не прочесть: {}", e.what());
  }
}

int tenvoMain(const std::vector<std::string>& words, std::istream& in, std::ostream& out, std::ostream& err) {
  ParsedTenvo parsed = parseTenvo(words);
  ExitError failure = parsed.error ? parsed.error : runGuarded(parsed.options, in, out);
  if (!failure) return 0;
  out.flush();
  if (parsed.options.json && failure.code != 2) {
    err << jsonText(nlohmann::ordered_json{{"code", failure.code}, {"error", failure.message}}) << "\n";
  } else {
    err << say("error: ", "ошибка: ") << failure.message << "\n";
    if (failure.code == 2) err << say("Help: tenvo help", "Справка: tenvo help") << "\n";
  }
  return failure.code;
}

}  // namespace dorv::app
