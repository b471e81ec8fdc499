#include "app/tray/bridge.h"

#include <functional>
#include <map>

#include "app/tray/autostart.h"
#include "app/tray/local_facts.h"
#include "base/files.h"
#include "base/json_text.h"
#include "base/paths.h"
#include "platform/host.h"

namespace dorv::tray {

const Error kNotAllowed = Error::make("not allowed");
const Error kNoClaim = Error::make("no claim");
const Error kUnknownCommand = Error::make("unknown command");

namespace {

using namespace std::chrono_literals;
using Answer = std::pair<std::string, Error>;

std::string trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return std::string(s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1));
}

// Only a path on the page's own server, never another host or a second line.
bool serverPath(const std::string& path) {
  return path.starts_with('/') && !path.starts_with("//") && path.find_first_of("\\\r\n") == std::string::npos;
}

Answer claim() {
  const std::string machine = readMachineFile().machine;
  auto fromService = plat::host().pipes->readAll("DORV-claim", 10, 100ms);
  // Only a missing pipe falls back to the file: a busy one means the agent is there.
  if (!fromService && fromService.error().is(plat::kPipeNotFound)) fromService = readFile(dataFile("claim"));
  if (machine.empty() || !fromService || trimmed(*fromService).empty()) return {"", kNoClaim};
  // Its keys sort as the page expects them: "claim", then "machine".
  const nlohmann::json answer = {{"claim", trimmed(*fromService)}, {"machine", machine}};
  return {jsonText(answer), {}};
}

Answer startProgram(const std::string& program, const std::vector<std::string>& args) {
  auto started = plat::host().runner->spawnDetached(program, args);
  return {"ok", started ? Error() : started.error()};
}

}  // namespace

std::pair<std::string, Error> Bridge::call(const std::string& command, const std::string& argument) const {
  using Command = std::function<Answer()>;
  const std::map<std::string, Command, std::less<>> commands = {
      {"e2e", [] { return Answer{readMachineFile().e2e, {}}; }},
      {"log", [] { return startProgram(plat::systemExe("notepad.exe"), {dataFile("agent.log")}); }},
      {"open",
       [&] {
         if (!serverPath(argument)) return Answer{"", kNotAllowed};
         shellOpen(page_.siteBase() + argument);
         return Answer{"ok", {}};
       }},
      {"page", [&] { return Answer{page_.agentPageURL(), {}}; }},
      {"agent", [] { return Answer{agentState(), {}}; }},
      {"claim", claim},
      {"theme",
       [&] {
         if (plat::WindowHandle w = slot_.window()) {
           auto& gui = *plat::host().gui;
           const bool dark = argument == "dark";
           (void)gui.setDarkMode(w, dark);
           (void)gui.setCaptionColor(w, plat::captionColor(dark));
           (void)gui.reframe(w);
         }
         return Answer{"ok", {}};
       }},
      {"install",
       [&] {
         return Answer{"ok", plat::host().gui->shellRunAs("msiexec.exe", "/i \"" + page_.installerURL() + "\"")};
       }},
      {"license",
       [] {
         if (auto exe = plat::host().env->exePath()) {
           shellOpen(joinPath(fromPath(toPath(*exe).parent_path()), "license.rtf"));
         }
         return Answer{"ok", {}};
       }},
      {"components", [] { return Answer{readComponentsText(), {}}; }},
      {"autostart.get", [] { return Answer{autostartOn() ? "1" : "0", {}}; }},
      {"autostart.set",
       [&] {
         const bool on = argument == "1";
         Error err = setAutostart(on);
         if (!on && err) return Answer{"", err};
         return Answer{on ? "1" : "0", err};
       }},
  };
  auto it = commands.find(command);
  if (it == commands.end()) return {"", kUnknownCommand};
  return it->second();
}

}  // namespace dorv::tray
