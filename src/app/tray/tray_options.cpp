#include "app/tray/tray_options.h"

#include <charconv>

#include "base/flags.h"
#include "proto/build_settings.h"

namespace dorv::tray {

namespace {

Result<uint32_t> processId(const FlagSet& flags, const std::string& name) {
  const std::string& text = flags.textValue(name);
  uint32_t pid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return Error::make("invalid value \"" + text + "\" for flag -" + name + ": parse error");
  }
  return pid;
}

// The option's name when `arg` is an option ("-x", "--x=1"), else empty.
std::string optionName(const std::string& arg) {
  if (arg.size() < 2 || arg[0] != '-') return {};
  std::string name = arg.substr(arg.find_first_not_of('-'));
  return name.substr(0, name.find('='));
}

}  // namespace

Result<TrayOptions> parseTrayOptions(const std::vector<std::string>& args) {
  FlagSet flags("dorv");
  flags.text("site", std::string(proto::kDefaultServer), "Linkvane server");
  flags.text("page", "", "open this URL instead of the client page (development: a local sign-in link)");
  flags.flag("tray", "start in the tray without opening the window (autostart)");
  flags.text("after", "0", "wait for this process to end first (a restart after the agent updated dorv.exe)");
  flags.text("replace", "0", "close this older window first (the agent restarts a window from before watchSelf)");
  if (Error err = flags.parse(args)) return err;
  auto after = processId(flags, "after");
  if (!after) return after.error();
  auto replace = processId(flags, "replace");
  if (!replace) return replace.error();
  return TrayOptions{flags.textValue("site"), flags.textValue("page"), flags.flagValue("tray"), *after, *replace};
}

std::vector<std::string> restartArgs(const std::vector<std::string>& args, uint32_t pid, bool windowOpen) {
  std::vector<std::string> out = {"--after", std::to_string(pid)};
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string name = optionName(args[i]);
    if (name == "tray") continue;
    if (name == "after" || name == "replace") {
      if (args[i].find('=') == std::string::npos) ++i;  // its value came apart
      continue;
    }
    out.push_back(args[i]);
  }
  if (!windowOpen) out.push_back("--tray");
  return out;
}

}  // namespace dorv::tray
