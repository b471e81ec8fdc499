/*
 * Shows or edits the saved configuration, depending on whether options were given. Options are
 * parsed first, then the existing record is loaded, merged by applyConfig and written back.
 */
#include <ostream>

#include "app/agent/commands.h"
#include "app/agent/config.h"
#include "app/agent/options.h"
#include "base/files.h"
#include "proto/build_settings.h"

namespace dorv::app {

int configCommand(const std::vector<std::string>& args, Console& io) {
  FlagSet flags("config");
  flags.text("server", std::string(proto::kDefaultServer), "Linkvane server URL");
  flags.text("token", "", "machine token");
  flags.flag("share-only", "only share this computer's devices, never receive (a gateway)");
  if (auto code = parseOptions(flags, args, io)) return *code;

  ConfigOptions options;
  // Recorded apart from the values because "server" has a default, so its text alone does not show
  // whether the user gave it.
  for (const char* name : {"server", "token", "share-only"}) {
    if (flags.given(name)) options.given.insert(name);
  }
  options.server = flags.textValue("server");
  options.token = flags.textValue("token");
  options.shareOnly = flags.flagValue("share-only");

  auto loaded = loadConfig();
  // A missing file is fine and leads to a first save; any other failure stops here, so an
  // unreadable configuration is not overwritten.
  if (!loaded && !loaded.error().is(kNotExist)) return fail(io, loaded.error());

  // With no file this branch is skipped, so a bare "config" saves a record made of the defaults.
  if (loaded && options.given.empty()) {
    io.out << configPath() << "\n  server: " << loaded->Server
           << "\n  paired: " << (loaded->Token.empty() ? "false" : "true")
           << "\n  share-only: " << (loaded->ShareOnly ? "true" : "false") << "\n";
    return 0;
  }
  Config next = applyConfig(loaded.ok(), options, loaded.valueOr(Config{}));
  if (Error err = saveConfig(next)) return fail(io, err);
  io.out << "saved " << configPath() << "\n";
  return 0;
}

}  // namespace dorv::app
