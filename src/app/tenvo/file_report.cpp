#include "app/tenvo/file_report.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>

#include "app/account_api/say.h"
#include "app/tenvo/tab_writer.h"

namespace dorv::app {

namespace {

// Times Windows can hold: 1601 to the end of 9999.
constexpr int64_t kFirstTime = -11644473600, kLastTime = 253402300799;

std::string modified(int64_t unixSeconds) {
  if (unixSeconds == 0 || unixSeconds < kFirstTime || unixSeconds > kLastTime) return "-";
  const std::chrono::sys_seconds at{std::chrono::seconds(unixSeconds)};
  return fmt::format("{:%Y-%m-%d %H:%M}", at);
}

}  // namespace

std::string humanBytes(double bytes) {
  constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  size_t unit = 0;
  // Stops at the last unit, so large values stay in TiB. 1048576 is divided twice, to 1024 and
  // then 1, giving "1.0 MiB".
  while (bytes >= 1024 && unit + 1 < std::size(kUnits)) {
    bytes /= 1024;
    ++unit;
  }
  if (unit == 0) return fmt::format("{} B", static_cast<int64_t>(bytes));
  return fmt::format("{:.1f} {}", bytes, kUnits[unit]);
}

void printListing(std::ostream& out, const nlohmann::json& listing) {
  std::vector<std::vector<std::string>> rows{{say("NAME", "ИМЯ"), say("SIZE", "РАЗМЕР"), say("MODIFIED (UTC)", "ИЗМЕНЁН (UTC)")}};
  for (const auto& e : listing.value("entries", nlohmann::json::array())) {
    const bool dir = e.value("dir", false);
    // Folders get a trailing slash and no size; file sizes are exact bytes, unlike the rounded
    // ones in the job table.
    rows.push_back({e.value("name", "") + (dir ? "/" : ""), dir ? "-" : std::to_string(e.value("size", int64_t(0))),
                    modified(e.value("mtime", int64_t(0)))});
  }
  out << alignColumns(rows);
  if (listing.value("more", false)) out << say("(more entries not shown)", "(показаны не все записи)") << "\n";
}

void printJobs(std::ostream& out, const nlohmann::json& jobs) {
  std::vector<std::vector<std::string>> rows{{"ID", say("STATE", "СОСТОЯНИЕ"), say("FILES", "ФАЙЛЫ"),
                                              say("COPIED", "СКОПИРОВАНО"), say("PATH", "ПУТЬ"), say("ERROR", "ОШИБКА")}};
  for (const auto& j : jobs) {
    rows.push_back({j.value("id", ""), j.value("state", ""),
                    fmt::format("{}/{}", j.value("ok", 0), j.value("files", 0)),
                    fmt::format("{}/{}", humanBytes(j.value("done", 0.0)), humanBytes(j.value("total", 0.0))),
                    j.value("path", ""), j.value("err", "-")});
  }
  out << alignColumns(rows);
}

std::string progressLine(const nlohmann::json& job) {
  const double done = job.value("done", 0.0), total = job.value("total", 0.0), secs = job.value("secs", 0.0);
  // Guards the division when no time has passed; a rate of 0 also drops the time left below.
  const double rate = secs > 0 ? done / secs : 0;
  std::string line = fmt::format(fmt::runtime(say("{} of {}, {}/s", "{} из {}, {}/с")), humanBytes(done),
                                 humanBytes(total), humanBytes(rate));
  if (rate > 0 && total > done) {
    // Adding 0.5 rounds to the nearest second: 88 MiB left at 3 MiB/s is 29.33, plus 0.5, cut to
    // 29.
    line += fmt::format(fmt::runtime(say(", {} s left", ", осталось {} с")), static_cast<int64_t>((total - done) / rate + 0.5));
  }
  return line;
}

std::string doneLine(const nlohmann::json& job) {
  const int files = job.value("ok", 0);
  const char* english = files == 1 ? "Copied {} file ({}) to {}" : "Copied {} files ({}) to {}";
  return fmt::format(fmt::runtime(say(english, "Скопировано файлов: {} ({}) в {}")), files,
                     humanBytes(job.value("done", 0.0)), job.value("dest", ""));
}

}  // namespace dorv::app
