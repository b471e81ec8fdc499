#include "base/log.h"

#include "base/local_time.h"
#include "base/strings.h"

#include <fmt/format.h>

#include <ctime>
#include <iostream>

namespace dorv::log {

std::string_view levelName(Level level) {
  switch (level) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

namespace {

// Tells whether bare text would be ambiguous in key=value output. Empty text is quoted so that the
// value stays visible; valid multi-byte UTF-8 stays bare.
bool needsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c <= ' ' || c == '=' || c == '"' || c == 0x7F) return true;
      ++i;
      continue;
    }
    size_t n = utf8SequenceLength(s, i);
    // A zero length must return here, since adding it to i would loop forever.
    if (n == 0) return true;
    i += n;
  }
  return false;
}

void appendText(std::string& out, std::string_view s) {
  if (needsQuoting(s)) {
    appendQuoted(out, s);
  } else {
    out.append(s);
  }
}

std::string valueText(const Value& v) {
  struct Visitor {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(uint64_t u) const { return std::to_string(u); }
    std::string operator()(double d) const { return fmt::format("{}", d); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(timing::Duration d) const { return timing::formatDuration(d); }
  };
  return std::visit(Visitor{}, v);
}

void appendAttrs(std::string& out, const std::vector<Attr>& attrs) {
  for (const auto& a : attrs) {
    out += ' ';
    appendText(out, a.key);
    out += '=';
    appendText(out, valueText(a.value));
  }
}

struct LocalTime {
  std::tm tm{};
  long utcOffset = 0;
  int millis = 0;
};

LocalTime localTime(std::chrono::system_clock::time_point t) {
  LocalTime lt;
  LocalTm local = localTm(std::chrono::system_clock::to_time_t(t));
  lt.tm = local.tm;
  lt.utcOffset = local.utcOffsetSeconds;
  auto sinceEpoch = t.time_since_epoch();
  lt.millis = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch).count() % 1000);
  // The remainder keeps the sign of the count, so 250 ms before the epoch gives -250, which
  // becomes 750.
  if (lt.millis < 0) lt.millis += 1000;
  return lt;
}

std::string rfc3339Millis(std::chrono::system_clock::time_point t) {
  LocalTime lt = localTime(t);
  std::string zone = "Z";
  if (lt.utcOffset != 0) {
    long off = lt.utcOffset;
    // The sign is split off first so that it appears once: -12600 seconds becomes 12600, then 3
    // hours and 1800 / 60 = 30 minutes, giving "-03:30".
    char sign = off < 0 ? '-' : '+';
    off = off < 0 ? -off : off;
    zone = fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}{}", lt.tm.tm_year + 1900,
                     lt.tm.tm_mon + 1, lt.tm.tm_mday, lt.tm.tm_hour, lt.tm.tm_min, lt.tm.tm_sec,
                     lt.millis, zone);
}

}  // namespace

std::string formatText(const Record& r) {
  std::string out = "time=" + rfc3339Millis(r.time) + " level=" + std::string(levelName(r.level)) +
                    " msg=";
  appendText(out, r.message);
  appendAttrs(out, r.attrs);
  out += '\n';
  return out;
}

std::string formatConsole(const Record& r) {
  LocalTime lt = localTime(r.time);
  std::string out = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} {} ", lt.tm.tm_year + 1900,
                                lt.tm.tm_mon + 1, lt.tm.tm_mday, lt.tm.tm_hour, lt.tm.tm_min,
                                lt.tm.tm_sec, levelName(r.level));
  out += r.message;
  appendAttrs(out, r.attrs);
  out += '\n';
  return out;
}

LineSink::LineSink(Form form, Writer writer, Level minLevel)
    : form_(form), writer_(std::move(writer)), minLevel_(minLevel) {}

void LineSink::write(const Record& record) {
  // A record exactly at minLevel_ is written. Formatting comes before the lock, so threads wait
  // for each other just during the writer call.
  if (record.level < minLevel_) return;
  std::string line = form_ == Form::Text ? formatText(record) : formatConsole(record);
  std::lock_guard lock(mu_);
  writer_(line);
}

namespace {
std::mutex g_sinkMu;

std::shared_ptr<Sink>& currentSink() {
  static std::shared_ptr<Sink> s = std::make_shared<LineSink>(
      // Through std::cerr, which a Windows program points at its console as UTF-16.
      LineSink::Form::Console, [](std::string_view line) {
        std::cerr.write(line.data(), static_cast<std::streamsize>(line.size()));
        std::cerr.flush();
      });
  return s;
}
}  // namespace

// Needs a non-null sink, because write dereferences it. If the old sink's last reference goes
// here, its destructor runs under g_sinkMu and must not log.
void setSink(std::shared_ptr<Sink> s) {
  std::lock_guard lock(g_sinkMu);
  currentSink() = std::move(s);
}

std::shared_ptr<Sink> sink() {
  std::lock_guard lock(g_sinkMu);
  // Returning a copy lets the caller write after the lock is released, and keeps that sink alive
  // if setSink replaces it meanwhile.
  return currentSink();
}

void write(Level level, std::string_view message, std::initializer_list<Attr> attrs) {
  Record r{std::chrono::system_clock::now(), level, std::string(message), attrs};
  sink()->write(r);
}

}  // namespace dorv::log
