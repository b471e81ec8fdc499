#include "app/agent/config.h"

#include "base/files.h"
#include "base/paths.h"
#include "base/strings.h"
#include "platform/host.h"

namespace dorv::app {

namespace {
// Through the platform, which reads Windows' environment as UTF-16: a data folder under a
// Cyrillic user name is found as it is.
std::string envOrEmpty(const char* name) { return plat::host().env->getenv(name).value_or(""); }

// Where ProgramData lives when the environment does not say: never a relative path.
#ifdef _WIN32
constexpr const char* kProgramDataFallback = "C:\\ProgramData";
#else
constexpr const char* kProgramDataFallback = "/var/lib";
#endif
}  // namespace

std::string dataDir() {
  std::string dir = envOrEmpty("DORV_DIR");
  if (!dir.empty()) return dir;
  std::string programData = envOrEmpty("ProgramData");
  if (programData.empty()) programData = kProgramDataFallback;
  return joinPath(programData, "DORV");
}

std::string configPath() { return joinPath(dataDir(), "agent.json"); }

Result<Config> loadConfig() {
  auto text = readFile(configPath());
  // Passed on unwrapped, so callers can still test it for kNotExist.
  if (!text) return text.error();
  Config config;
  // A byte order mark at the start of the file is skipped, since it is not part of the JSON text.
  if (Error err = json::decode(json::skipBOM(*text), config)) {
    return Error::wrap("read " + configPath(), err);
  }
  return config;
}

Error saveConfig(const Config& config) {
  if (Error err = createDirectories(dataDir())) return err;
  return writeSDDL(configPath(), json::encode(config, {.indent = 2}), kPrivateSddl);
}

Config applyConfig(bool loaded, const ConfigOptions& options, const Config& loadedConfig) {
  // Without a loaded record the options' values are taken even if not given, which brings in their
  // defaults.
  Config c = loaded ? loadedConfig : Config{options.server, options.token};
  if (options.given.contains("server") &&
      trimRight(options.server, '/') != trimRight(c.Server, '/')) {
    c.Server = options.server;
    c.Token.clear();  // a token belongs to one server
  }
  // Comes after the server step, so a token given together with a new server is not cleared.
  if (options.given.contains("token")) c.Token = options.token;
  if (options.given.contains("share-only")) c.ShareOnly = options.shareOnly;
  return c;
}

}  // namespace dorv::app
