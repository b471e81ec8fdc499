#pragma once

#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace dorv::app {

// The agent configuration, file agent.json; one record per computer.
struct Config {
  std::string Server;  // empty: the default server; a trailing "/" is ignored where used
  std::string Token;   // machine token from pairing; empty: not paired
  std::vector<std::string> AllowClasses;
  bool AllowInternal = false;
  bool ShareOnly = false;
  bool RequireE2E = false;

  template <class V>
  void fields(V& v) {
    v("server", Server);
    v("token", Token);
    v("allow_classes", AllowClasses, json::omit);
    v("allow_internal", AllowInternal, json::omit);
    v("share_only", ShareOnly, json::omit);
    v("require_e2e", RequireE2E, json::omit);
  }
};

// DORV_DIR when set and not empty, else the folder DORV in ProgramData.
std::string dataDir();
std::string configPath();

// A missing file is an error that is(kNotExist).
Result<Config> loadConfig();
Error saveConfig(const Config& config);

// The configuration options of the "config" command, and which of them were given.
struct ConfigOptions {
  std::set<std::string> given;
  std::string server;
  std::string token;
  bool shareOnly = false;
};

// The record "config" saves: the loaded one (when `loaded`) edited by the given options.
Config applyConfig(bool loaded, const ConfigOptions& options, const Config& loadedConfig);

}  // namespace dorv::app
