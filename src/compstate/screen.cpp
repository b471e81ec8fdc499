/*
 * Builds the setup window's content from the component records, a clock value and whether the
 * agent runs. Build walks a fixed list of keys; line picks each status through kind, and note adds
 * an explanation for some states, with reason choosing the cause from the error's prefix and the
 * key. The webview record then decides the subtitle and the browser button, unless the agent is
 * down, which overrides these and the notes. Only readComponents touches the disk; the other
 * functions work from their arguments.
 */
#include "compstate/screen.h"

#include <array>

#include <fmt/format.h>

#include "base/files.h"
#include "base/paths.h"
#include "base/strings.h"
#include "compstate/report.h"
#include "compstate/screen_texts.h"

namespace dorv::compstate {

namespace {

// The display order; a component with another key gets no line.
constexpr std::array<std::string_view, 3> kScreenLines{"webview", "exporter", "importer"};
constexpr int64_t kSlowSeconds = 600;

std::string t(Text which, bool russian) { return std::string(text(which, russian)); }

std::string inProgress(const CompState& record, bool russian, int64_t now) {
  // A stage other than warn and download, the empty one included, reads as installing.
  Text stage = record.stage == "warn" ? Text::usbReconnects : record.stage == "download" ? Text::downloading
                                                                                         : Text::installing;
  return t(stage, russian) + elapsed(record.since, russian, now);
}

std::string problem(const CompState& record, bool russian) {
  if (record.state == "damaged") return t(Text::filesChanged, russian);
  if (record.state == "foreign") return t(Text::anotherVersion, russian);
  return t(Text::didNotWork, russian);
}

}  // namespace

std::string elapsed(int64_t since, bool russian, int64_t now) {
  // A start later than now, as after the clock was set back, gives a negative difference and so no
  // text either.
  if (since == 0 || now - since <= 2) return "";
  const int64_t seconds = now - since;
  if (seconds < 60) return fmt::format(" · {} {}", seconds, text(Text::seconds, russian));
  return fmt::format(" · {} {} {} {}", seconds / 60, text(Text::minutes, russian), seconds % 60,
                     text(Text::seconds, russian));
}

std::string reason(std::string_view key, std::string_view error, bool russian) {
  // The error's prefix is tried before the key, so a failed download reads the same for webview
  // and the drivers.
  if (startsWith(error, "PACKAGE_DOWNLOAD")) return t(Text::downloadReason, russian);
  if (startsWith(error, "PACKAGE_UNZIP")) return t(Text::unzipReason, russian);
  return t(key == "webview" ? Text::webviewReason : Text::driverReason, russian);
}

std::string note(std::string_view key, bool russian, int64_t now, const CompState& record) {
  const std::string& s = record.state;
  if (s == "broken") {
    if (record.tries == 0) return "";
    // The 1 added below keeps a wait under a minute from reading as 0: 90 seconds ahead give 90 /
    // 60 = 1, shown as 2.
    const int64_t minutes = (record.next - now) / 60;
    std::string when = record.next != 0 && minutes >= 0
                           ? fmt::format(fmt::runtime(text(Text::nextTryIn, russian)), minutes + 1)
                           : t(Text::tryingNow, russian);
    return reason(key, record.error, russian) + " " + when;
  }
  if (s == "failed") return reason(key, record.error, russian) + " " + t(Text::afterRestart, russian);
  if (s == "damaged") return t(Text::damagedNote, russian);
  if (s == "foreign") return t(Text::foreignNote, russian);
  // For webview, Build says this in the subtitle instead.
  if (s == "reboot_required") return key == "webview" ? "" : t(Text::rebootNote, russian);
  return "";
}

std::pair<std::string, int> line(bool found, const std::string& stamp, const std::string& checked,
                                 const Components&, bool russian, const CompState& record, int64_t now) {
  Kind k = kind(record);
  // A finished pass without this component means it had nothing to do.
  if (!found) k = !checked.empty() && checked == stamp ? kind(CompState{}) : Kind::waiting;
  switch (k) {
    case Kind::waiting: return {t(Text::waiting, russian), 0};
    case Kind::inProgress: return {inProgress(record, russian, now), 1};
    case Kind::done: return {t(Text::done, russian), 2};
    case Kind::restartNeeded: return {t(Text::restartNeeded, russian), 3};
    case Kind::problem: return {problem(record, russian), 4};
  }
  return {t(Text::waiting, russian), 0};
}

Screen Build(const std::string& stamp, const std::string& checked, const Components& components, bool agentOk,
             bool russian, int64_t now) {
  Screen screen{.title = t(Text::title, russian), .sub = t(Text::sub, russian)};
  for (std::string_view key : kScreenLines) {
    auto it = components.find(std::string(key));
    const bool found = it != components.end();
    const CompState record = found ? it->second : CompState{};
    // Skipped before line and note, so it leaves neither in the window.
    if (record.state == "off") continue;
    auto [status, k] = line(found, stamp, checked, components, russian, record, now);
    // 2 is Kind::done: with the agent down, finished lines keep their status and the others fall
    // back to waiting.
    if (!agentOk && k != 2) status = t(Text::waiting, russian), k = 0;
    const std::string name(lineName(key, russian));
    screen.lines.push_back({name, status, k});
    // The notes are replaced below by a single piece of advice, so none is gathered here.
    if (!agentOk) continue;
    if (std::string n = note(key, russian, now, record); !n.empty()) screen.notes.push_back(name + ": " + n);
  }
  auto w = components.find("webview");
  const CompState webview = w != components.end() ? w->second : CompState{};
  const std::string button = t(Text::browser, russian);
  // The first match wins, so a stopped agent hides whatever the webview record says.
  if (!agentOk) {
    screen.sub = t(Text::notRunning, russian);
    screen.notes = {t(Text::restartAdvice, russian)};
    screen.browser = button;
  } else if (webview.state == "reboot_required") {
    screen.sub = t(Text::restartAndOpen, russian);
    screen.browser = button;
  } else if (kind(webview) == Kind::problem) {
    screen.sub = t(Text::windowCannotOpen, russian);
    screen.browser = button;
  } else if (webview.state == "installing" && webview.since > 0 && now - webview.since > kSlowSeconds) {
    // Without the test for since > 0, a record with no start would count as slow at once, as now -
    // 0 is far above 600.
    screen.sub = t(Text::slow, russian);
  }
  return screen;
}

// With empty values checked is empty too, so line shows each component as waiting.
Parsed readComponents(std::string_view dataFolder) {
  auto bytes = readFile(joinPath(dataFolder, "components.json"));
  return bytes ? Parse(*bytes) : Parsed{};
}

}  // namespace dorv::compstate
