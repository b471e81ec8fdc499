/*
 * Sorts component records into a few kinds and words them for display. Report builds its texts on
 * kind, and ReportLine joins them.
 */
#include "compstate/report.h"

namespace dorv::compstate {

Kind kind(const CompState& c) {
  if (c.state.empty()) return c.pend || c.force ? Kind::waiting : Kind::done;
  // Broken with no tries yet counts as waiting, so Report shows "waiting" and leaves the error
  // out.
  if (c.state == "broken" && c.tries == 0) return Kind::waiting;
  if (c.state == "installing") return Kind::inProgress;
  if (c.state == "reboot_required") return Kind::restartNeeded;
  return Kind::problem;
}

std::map<std::string, std::string> Report(const Components& components) {
  std::map<std::string, std::string> out;
  for (const auto& [name, c] : components) {
    std::string text;
    // Tested before kind, which would class "off" as a problem and let an error be added to the
    // text.
    if (c.state == "off") {
      text = "off";
    } else {
      switch (kind(c)) {
        case Kind::waiting: text = "waiting"; break;
        case Kind::inProgress: text = c.stage.empty() ? "installing" : "installing/" + c.stage; break;
        case Kind::done: text = "works"; break;
        case Kind::restartNeeded:
        // For example, "broken" with tries 2 and error "timeout" reads "broken: timeout".
        case Kind::problem: text = c.error.empty() ? c.state : c.state + ": " + c.error; break;
      }
    }
    out[name] = std::move(text);
  }
  return out;
}

std::string ReportLine(const std::map<std::string, std::string>& report) {
  std::string line;
  for (const auto& [name, text] : report) {
    if (!line.empty()) line += "; ";
    line += name + " " + text;
  }
  return line;
}

}  // namespace dorv::compstate
