#include "app/tenvo/token_commands.h"

#include <istream>
#include <nlohmann/json.hpp>
#include <ostream>

#include "app/account_api/api_client.h"
#include "app/account_api/say.h"
#include "app/account_api/token_store.h"
#include "app/tenvo/report.h"
#include "base/files.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/strings.h"
#include "proto/servers.h"

namespace dorv::app {

namespace {

// Upper bound on the bytes taken from stdin.
constexpr size_t kMaxTokenInput = 4096;

void printOk(const TenvoOptions& o, std::ostream& out, std::string_view english, std::string_view russianText) {
  if (o.json) {
    printJSON(out, nlohmann::ordered_json{{"ok", true}});
  } else {
    out << say(english, russianText) << "\n";
  }
}

}  // namespace

ExitError saveToken(const TenvoOptions& o, std::istream& in, std::ostream& out) {
  std::string input(kMaxTokenInput, '\0');
  in.read(input.data(), static_cast<std::streamsize>(input.size()));
  input.resize(static_cast<size_t>(in.gcount()));
  std::string token(trimSpace(input));
  if (token.empty() || token.find_first_of(" \t\r\n") != std::string::npos) {
    return {2, say("one token is expected on stdin", "на stdin ожидается один токен")};
  }
  ApiClient check{.bases = proto::Candidates(serverURL(o.server)), .token = token, .timeout = o.timeout};
  ApiReply me = check.call("GET", "/api/me");
  if (me.error) return toExitError(*me.error);
  if (!json::valid(me.body)) return notJsonAnswer(me);
  std::string path = tokenFile();
  if (path.empty()) return {1, say("no user config folder", "нет папки настроек пользователя")};
  std::string folder = fromPath(toPath(path).parent_path());
  if (Error err = createDirectories(folder)) return {1, err.message()};
  if (Error err = writeAtomic(path, token + "\n")) return {1, err.message()};
  printOk(o, out, "Token saved.", "Токен сохранён.");
  return {};
}

ExitError forgetToken(const TenvoOptions& o, std::ostream& out) {
  std::string path = tokenFile();
  // Without a path there is nothing to remove, and the command still succeeds.
  if (!path.empty()) {
    if (Error err = removeFile(path)) return {1, err.message()};
  }
  printOk(o, out, "Saved token removed.", "Сохранённый токен удалён.");
  return {};
}

}  // namespace dorv::app
