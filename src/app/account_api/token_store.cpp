/*
 * Looks up the server address and the personal token from options, environment and files, taking
 * the first source that is not empty. Failures to read a file are not reported: the lookup falls
 * through to the default server or to an empty token.
 */
#include "app/account_api/token_store.h"

#include "app/agent/config.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/strings.h"
#include "platform/host.h"
#include "proto/build_settings.h"

namespace dorv::app {

namespace {

std::string env(std::string_view name) { return plat::host().env->getenv(name).value_or(""); }

std::string withoutSlash(std::string_view url) { return std::string(trimRight(url, '/')); }

}  // namespace

std::string serverURL(const std::string& given) {
  for (const std::string& source : {given, env("TENVO_SERVER"), env("DORV_SERVER")}) {
    if (!source.empty()) return withoutSlash(source);
  }
  // Reached only when the option and both variables are empty; a configuration that cannot be
  // loaded counts as one without a server.
  auto config = loadConfig();
  if (config && !config->Server.empty()) return withoutSlash(config->Server);
  return std::string(proto::kDefaultServer);
}

std::string tokenFile() {
  std::string dir = env("TENVO_CONFIG_DIR");
  if (!dir.empty()) return joinPath(dir, "token");
  auto userDir = plat::host().env->userConfigDir();
  if (!userDir || userDir->empty()) return "";
  return joinPath(joinPath(*userDir, "tenvo"), "token");
}

std::string savedOrGivenToken() {
  for (const char* name : {"TENVO_TOKEN", "DORV_API_TOKEN"}) {
    // Trimmed before the test, so a variable holding only white space counts as unset and the next
    // source is tried.
    std::string token(trimSpace(env(name)));
    if (!token.empty()) return token;
  }
  std::string path = tokenFile();
  if (path.empty()) return "";
  auto text = readFile(path);
  return text ? std::string(trimSpace(*text)) : "";
}

}  // namespace dorv::app
